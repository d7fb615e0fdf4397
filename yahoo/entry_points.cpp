// The six exports of the Yahoo (YMSG) protocol.
#include "frame/entry_points.h"
#include "yahoo/yahoo_connection.h"

PRTC_DEFINE_SIMPLE_ENTRY_POINTS(yho, ::prtc::PluginContext, ::prtc::yahoo::YahooProtocollerContext,
                                ::prtc::LogChannel::Yahoo, prtc_piYahoo, ::prtc::kPluginKindYahoo)
