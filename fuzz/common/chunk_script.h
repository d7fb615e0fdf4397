// Turns fuzzer bytes into the sequence of chunks a connection receives, so that one input
// describes a whole dialogue: which side sends next and how the stream is cut into chunks.
//
// Input format, repeated until the input ends:
//   header byte: bit 7 = side (0 client, 1 server); bits 0-6 = length code L
//   if L == 127: two more bytes, little-endian E; the chunk length is 128 + E, else L + 1
//   then the chunk bytes (fewer if the input ends first; an empty remainder ends the script)
// Every header consumes input, so a script is never longer than its input, and at most
// kMaxChunks chunks are produced.
#ifndef PRTC_FUZZ_COMMON_CHUNK_SCRIPT_H
#define PRTC_FUZZ_COMMON_CHUNK_SCRIPT_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace prtc::fuzz {

struct Chunk {
  int32_t direction;  // prtc_sdClient or prtc_sdServer
  std::span<const uint8_t> bytes;
};

inline constexpr std::size_t kMaxChunks = 4096;

// The chunks point into `input`, which must outlive them.
std::vector<Chunk> ParseChunkScript(std::span<const uint8_t> input);

}  // namespace prtc::fuzz

#endif  // PRTC_FUZZ_COMMON_CHUNK_SCRIPT_H
