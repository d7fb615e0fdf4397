#include "yahoo/packet.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame/wire_reader.h"

namespace prtc::yahoo {

namespace {

constexpr uint8_t kMagic[4] = {'Y', 'M', 'S', 'G'};
constexpr uint32_t kBlock = 32;

#if defined(__SSE2__)
// Bit i set: a separator starts at `at` + i, for i below 16.
uint32_t SeparatorMask(const uint8_t* at) {
  const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
  return uint32_t(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8(static_cast<char>(0xC0))),
                                                  _mm_cmpeq_epi8(next, _mm_set1_epi8(static_cast<char>(0x80))))));
}
#endif

// Bit i set: a separator 0xC0 0x80 starts at `from` + i, for the places of [from, from + 32)
// whose second byte lies before `end` (`from` + 1 < `end`, `from` >= 16). Sixteen places are
// compared at a time where the processor allows, a last one as the 17 bytes in front of the
// end, shifted, so that nothing behind the end is read; memchr finds each 0xC0 otherwise.
uint32_t SeparatorsAt(const uint8_t* bytes, uint32_t from, uint32_t end) {
  const uint32_t places = end - from - 1;
#if defined(__SSE2__)
  if (places >= kBlock) return SeparatorMask(bytes + from) | SeparatorMask(bytes + from + 16) << 16;
  uint32_t found = 0;
  if (places > 16) {
    found = SeparatorMask(bytes + from);
    from += 16;
  }
  const uint32_t base = end - 17;
  return found | (SeparatorMask(bytes + base) >> (from - base)) << (places > 16 ? 16 : 0);
#else
  const uint8_t* block = bytes + from;
  const uint32_t n = places < kBlock ? places : kBlock;
  uint32_t found = 0;
  for (const void* c0 = std::memchr(block, 0xC0, n); c0 != nullptr;) {
    const uint32_t i = uint32_t(static_cast<const uint8_t*>(c0) - block);
    if (block[i + 1] == 0x80) found |= 1u << i;
    c0 = i + 1 < n ? std::memchr(block + i + 1, 0xC0, n - i - 1) : nullptr;
  }
  return found;
#endif
}

// The key written in [from, to) as a number; a byte that is not a digit makes it bad. Keys
// of one or two digits, the usual ones, are read without a loop.
uint16_t KeyOf(const uint8_t* bytes, uint32_t from, uint32_t to, bool& bad) {
  const uint32_t length = to - from;
  const uint32_t first = uint32_t(bytes[from]) - '0';
  if (length == 1) {
    bad |= first > 9;
    return uint16_t(first);
  }
  if (length == 2) {
    const uint32_t second = uint32_t(bytes[from + 1]) - '0';
    bad |= (first > 9) | (second > 9);
    return uint16_t(first * 10 + second);
  }
  uint32_t value = 0;
  for (uint32_t i = from; i < to; ++i) {
    const uint32_t digit = uint32_t(bytes[i]) - '0';
    bad |= digit > 9;
    value = value * 10 + digit;
  }
  return uint16_t(value);
}

// Cuts the body in [kHeaderSize, end) into its pairs (into `pairs`, which may be null) in one
// pass over its separators. Two separators never overlap (0xC0 is not 0x80), so each key and
// each value ends at the next one. A value without its closing separator runs to its first
// 0xC0 byte or to the end; bytes without a separator behind the last pair are ignored.
PacketCheck CutPairs(const uint8_t* bytes, uint32_t end, std::vector<Pair>* pairs, bool processing) {
  bool badKey = false;
  bool inValue = false;
  uint16_t key = 0;
  uint32_t count = 0;
  uint32_t start = kHeaderSize;  // of the key or value being read
  for (uint32_t block = kHeaderSize; block + 1 < end; block += kBlock) {
    for (uint32_t found = SeparatorsAt(bytes, block, end); found != 0; found &= found - 1) {
      const uint32_t at = block + uint32_t(std::countr_zero(found));
      if (!inValue) {
        key = KeyOf(bytes, start, at, badKey);
        start = at + 2;
        if (start >= end) {
          if (pairs != nullptr) pairs->clear();
          return processing ? PacketCheck::kMalformed : PacketCheck::kIncomplete;
        }
      } else {
        if (pairs != nullptr) pairs->push_back(Pair{key, start, uint16_t(at - start)});
        ++count;
        start = at + 2;
      }
      inValue = !inValue;
    }
  }
  if (inValue) {
    const void* c0 = std::memchr(bytes + start, 0xC0, end - start);
    const uint32_t valueEnd = c0 != nullptr ? uint32_t(static_cast<const uint8_t*>(c0) - bytes) : end;
    if (pairs != nullptr) pairs->push_back(Pair{key, start, uint16_t(valueEnd - start)});
    ++count;
  }
  if (count == 0) return PacketCheck::kMalformed;
  if (badKey) {
    if (pairs != nullptr) pairs->clear();
    return PacketCheck::kBadKey;
  }
  return PacketCheck::kComplete;
}

}  // namespace

PacketCheck CheckYmsgPacket(const uint8_t* bytes, uint32_t available, PacketInfo* info,
                            bool processing) {
  if (info != nullptr) info->pairs.clear();
  if (bytes == nullptr || available == 0) return PacketCheck::kMalformed;
  if (available < kHeaderSize) {
    const uint32_t n = available < 4 ? available : 4;
    return std::memcmp(bytes, kMagic, n) == 0 ? PacketCheck::kIncomplete : PacketCheck::kMalformed;
  }
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return PacketCheck::kMalformed;
  const uint16_t bodyLength = LoadU16(bytes + kBodyLengthOffset, ByteOrder::kBig);
  if (info != nullptr) {
    info->service = LoadU16(bytes + kBodyLengthOffset + 2, ByteOrder::kBig);
    info->bodyLength = bodyLength;
  }
  if (bodyLength == 0) return PacketCheck::kComplete;
  if (kHeaderSize + bodyLength > available) return PacketCheck::kIncomplete;
  // The caller's pair list is reused from packet to packet.
  return CutPairs(bytes, kHeaderSize + bodyLength, info != nullptr ? &info->pairs : nullptr, processing);
}

}  // namespace prtc::yahoo
