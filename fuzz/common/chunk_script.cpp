#include "common/chunk_script.h"

#include "prtc/prtc.h"

namespace prtc::fuzz {

std::vector<Chunk> ParseChunkScript(std::span<const uint8_t> input) {
  std::vector<Chunk> chunks;
  std::size_t pos = 0;
  while (pos < input.size() && chunks.size() < kMaxChunks) {
    const uint8_t header = input[pos++];
    const int32_t direction = (header & 0x80) ? prtc_sdServer : prtc_sdClient;
    std::size_t length = (header & 0x7F) + 1u;
    if ((header & 0x7F) == 0x7F) {
      std::size_t extra = 0;
      if (pos < input.size()) extra |= input[pos++];
      if (pos < input.size()) extra |= static_cast<std::size_t>(input[pos++]) << 8;
      length = 128 + extra;
    }
    const std::size_t available = input.size() - pos;
    if (available == 0) break;
    if (length > available) length = available;
    chunks.push_back({direction, input.subspan(pos, length)});
    pos += length;
  }
  return chunks;
}

}  // namespace prtc::fuzz
