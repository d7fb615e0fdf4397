#include "payload_cutter.h"

#include <charconv>

namespace prtc::replay {

namespace {
bool ParseNumber(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}
}  // namespace

bool PayloadCutter::Parse(std::string_view option, PayloadCutter* out) {
  PayloadCutter cutter;
  if (option == "random" || option.starts_with("random:")) {
    uint64_t seed = 1;
    if (option.size() > 6 && !ParseNumber(option.substr(7), &seed)) return false;
    cutter.m_random = true;
    cutter.m_generator.seed(seed);
  } else {
    uint64_t size = 0;
    if (!ParseNumber(option, &size) || size == 0 || size > SIZE_MAX) return false;
    cutter.m_size = size_t(size);
  }
  *out = std::move(cutter);
  return true;
}

std::vector<size_t> PayloadCutter::Cut(size_t length) {
  std::vector<size_t> pieces;
  if (!Active()) {
    if (length > 0) pieces.push_back(length);
    return pieces;
  }
  std::uniform_int_distribution<size_t> randomPiece(1, kRandomMaxPiece);
  while (length > 0) {
    const size_t piece = std::min(length, m_random ? randomPiece(m_generator) : m_size);
    pieces.push_back(piece);
    length -= piece;
  }
  return pieces;
}

}  // namespace prtc::replay
