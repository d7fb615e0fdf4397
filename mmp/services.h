#pragma once
// The MMP service parsers: for each service code, the body's field format, the texts it
// carries with their names and settings, its sender and recipient, and the names it teaches
// (the user's own name, contact aliases).
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/plugin_context.h"
#include "im/analysis_request.h"
#include "mmp/packet.h"

namespace prtc::mmp {

// What a parser works on: one complete packet and the request made for it.
struct ServiceInput {
  AnalysisRequest& request;
  LengthField* bodyLength;  // the packet's body-length field, parent of every string
  const uint8_t* body;
  uint32_t bodySize;
  uint32_t service;
  int32_t direction;               // side the packet came from
  std::string& ownName;            // learnt from the first login packet
  PluginContext* pluginContext;    // aliases go into its m_sharedTable
  std::string_view historyAddress; // messages to it are not analysed
};

struct ServiceResult {
  bool parsed = true;
  // A message's flags word whose 0x8000 bit is cleared after a blocking verdict (null: none).
  const uint8_t* flagsToClear = nullptr;
};

// Message flags.
inline constexpr uint32_t kFlagAuthorize = 0x8;
inline constexpr uint32_t kFlagSystemMask = 0x40 | 0x200 | 0x400;
inline constexpr uint32_t kFlagMultiCast = 0x1000;
inline constexpr uint32_t kFlagRtfCompressed = 0x8000;

// Runs the parser of the packet's service; services without one add nothing and count as parsed.
ServiceResult ParseService(const ServiceInput& input);

}  // namespace prtc::mmp
