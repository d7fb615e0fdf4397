// The six exports of the Jabber protocoller.
#include "frame/entry_points.h"
#include "jabber/jabber_connection.h"

PRTC_DEFINE_SIMPLE_ENTRY_POINTS(jbr, ::prtc::PluginContext, ::prtc::jabber::JabberProtocollerContext,
                                ::prtc::LogChannel::Jabber, prtc_piJabber, ::prtc::kPluginKindJabber)
