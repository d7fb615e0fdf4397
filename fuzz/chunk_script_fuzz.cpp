// Checks the dialogue decoder every protocol fuzz target is built on: the chunks it yields are
// non-empty, lie inside the input in order without overlapping, and name a valid side.
#include <cstdlib>

#include "common/chunk_script.h"
#include "prtc/prtc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const auto chunks = prtc::fuzz::ParseChunkScript(input);
  if (chunks.size() > prtc::fuzz::kMaxChunks) std::abort();
  const uint8_t* next = data;
  for (const prtc::fuzz::Chunk& chunk : chunks) {
    if (chunk.bytes.empty()) std::abort();
    if (chunk.direction != prtc_sdClient && chunk.direction != prtc_sdServer) std::abort();
    if (chunk.bytes.data() <= next) std::abort();  // a header byte precedes every chunk
    if (chunk.bytes.data() + chunk.bytes.size() > data + size) std::abort();
    next = chunk.bytes.data() + chunk.bytes.size();
  }
  return 0;
}
