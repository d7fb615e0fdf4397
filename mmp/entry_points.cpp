// The six exports of the MMP protocol.
#include "frame/entry_points.h"
#include "mmp/mmp_connection.h"

PRTC_DEFINE_SIMPLE_ENTRY_POINTS(mmp, ::prtc::PluginContext, ::prtc::mmp::MmpProtocollerContext,
                                ::prtc::LogChannel::Mmp, prtc_piMmp, ::prtc::kPluginKindMmp)
