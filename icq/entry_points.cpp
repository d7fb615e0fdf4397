// The six exports of the ICQ/OSCAR protocol.
#include "frame/entry_points.h"
#include "icq/icq_connection.h"
#include "icq/icq_plugin_context.h"

PRTC_DEFINE_SIMPLE_ENTRY_POINTS(icq, ::prtc::icq::IcqPluginContext, ::prtc::icq::IcqProtocollerContext,
                                ::prtc::LogChannel::Icq, prtc_piIcq)
