#pragma once
// The YMSG packet: a 20-byte header ("YMSG", version, vendor, big-endian body length and
// service, status, session id) and a body of key/value pairs, each key written in decimal
// digits and each key and value followed by the separator 0xC0 0x80.
#include <cstdint>
#include <vector>

namespace prtc::yahoo {

inline constexpr uint32_t kHeaderSize = 20;
inline constexpr uint32_t kBodyLengthOffset = 8;

enum class PacketCheck { kComplete = 0, kIncomplete = 1, kMalformed = 2, kBadKey = 3 };

struct Pair {
  uint16_t key = 0;
  uint32_t valueOffset = 0;  // from the packet start
  uint16_t valueLength = 0;
};

struct PacketInfo {
  uint16_t service = 0;
  uint16_t bodyLength = 0;
  std::vector<Pair> pairs;
};

// Classifies the bytes at `bytes`; `info` (may be null) receives the service, the body length
// and, for a complete packet, the pairs. `processing` selects the processing rule that a value
// starting at the end of a packet that is all there is malformed (it cannot grow); detection
// calls it incomplete. A header cut short whose bytes agree with "YMSG" as far as they go is
// incomplete in both.
PacketCheck CheckYmsgPacket(const uint8_t* bytes, uint32_t available, PacketInfo* info,
                            bool processing = false);

}  // namespace prtc::yahoo
