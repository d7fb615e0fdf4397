// Re-cuts every TCP payload before it is replayed, into pieces of one size or of random sizes,
// so that a replay shows whether the library's analysis depends on how the peers' bytes were
// cut into segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace prtc::replay {

class PayloadCutter {
 public:
  // Largest piece of a random cut.
  static constexpr size_t kRandomMaxPiece = 256;

  // "SIZE" (a positive number of bytes) or "random" / "random:SEED". False on anything else.
  static bool Parse(std::string_view option, PayloadCutter* out);

  bool Active() const { return m_size != 0 || m_random; }
  // The lengths of the pieces the next payload of `length` bytes is cut into, in order.
  std::vector<size_t> Cut(size_t length);

 private:
  size_t m_size = 0;
  bool m_random = false;
  std::mt19937_64 m_generator;
};

}  // namespace prtc::replay
