#pragma once
// Parsers shared by the message handlers: capabilities and the ICQ server-relay body.
#include <cstdint>

#include "icq/icq_plugin_context.h"
#include "im/analysis_request.h"

namespace prtc::icq {

// OSCAR capability of ICQ server-relayed messages.
inline constexpr Capability kServerRelayCapability{0x09, 0x46, 0x13, 0x49, 0x4C, 0x7F, 0x11, 0xD1,
                                                   0x82, 0x22, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
inline constexpr const char kUtf8CapabilityString[] = "{0946134E-4C7F-11D1-8222-444553540000}";
inline constexpr const char kRtfCapabilityString[] = "{97B12751-243C-4334-AD22-D6ABF73F1492}";

// The little-endian body of an ICQ server-relayed message (TLV 0x2711, or the rest of a
// channel-2 auto-response).
bool ParseServerRelayBody(AnalysisRequest& request, const uint8_t* data, uint32_t length);

}  // namespace prtc::icq
