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

// Offset of the next separator 0xC0 0x80 in [from, end), or end. Sixteen places are compared
// at a time where the processor allows; memchr finds each 0xC0 of the rest.
uint32_t FindSeparator(const uint8_t* bytes, uint32_t from, uint32_t end) {
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i second = _mm_set1_epi8(static_cast<char>(0x80));
  while (from < end && end - from >= 17) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from + 1));
    const auto found = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(next, second))));
    if (found != 0) return from + uint32_t(std::countr_zero(found));
    from += 16;
  }
#endif
  while (from + 1 < end) {
    const void* c0 = std::memchr(bytes + from, 0xC0, end - 1 - from);
    if (c0 == nullptr) return end;
    const uint32_t i = uint32_t(static_cast<const uint8_t*>(c0) - bytes);
    if (bytes[i + 1] == 0x80) return i;
    from = i + 1;
  }
  return end;
}

// The key at `pos`: its digits as a number (kBadKey into `check` when another byte is among
// them); returns the offset of the separator that ends it, or end (then neither is set). The usual key is a few
// digits and its separator, read in one pass.
uint32_t ReadKey(const uint8_t* bytes, uint32_t pos, uint32_t end, uint16_t& key, PacketCheck& check) {
  uint32_t i = pos;
  uint16_t value = 0;
  while (i < end && bytes[i] >= '0' && bytes[i] <= '9') value = uint16_t(value * 10 + (bytes[i++] - '0'));
  if (i == end || (bytes[i] == 0xC0 && i + 1 < end && bytes[i + 1] == 0x80)) {
    key = value;
    return i;
  }
  // Digits never begin a separator, so the one ending the key lies behind i.
  const uint32_t keyEnd = FindSeparator(bytes, i, end);
  if (keyEnd == end) return end;  // no pair: the key's bytes are not judged
  for (; i < keyEnd; ++i) {
    const uint8_t c = bytes[i];
    if (c < '0' || c > '9') check = PacketCheck::kBadKey;
    value = uint16_t(value * 10 + (c - '0'));
  }
  key = value;
  return keyEnd;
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
  WireReader reader(bytes, available);
  uint32_t magic = 0;
  uint16_t version = 0;
  uint16_t vendor = 0;
  uint16_t bodyLength = 0;
  uint16_t service = 0;
  reader.ReadU32(magic, ByteOrder::kBig);
  reader.ReadU16(version, ByteOrder::kBig);
  reader.ReadU16(vendor, ByteOrder::kBig);
  reader.ReadU16(bodyLength, ByteOrder::kBig);
  reader.ReadU16(service, ByteOrder::kBig);
  if (magic != LoadU32(kMagic, ByteOrder::kBig)) return PacketCheck::kMalformed;
  if (info != nullptr) {
    info->service = service;
    info->bodyLength = bodyLength;
  }
  if (bodyLength == 0) return PacketCheck::kComplete;
  if (bodyLength > available || kHeaderSize + bodyLength > available) return PacketCheck::kIncomplete;

  const uint32_t end = kHeaderSize + bodyLength;
  PacketCheck result = PacketCheck::kComplete;
  // The caller's pair list is reused from packet to packet.
  std::vector<Pair> local;
  std::vector<Pair>& pairs = info != nullptr ? info->pairs : local;
  uint32_t pos = kHeaderSize;
  while (pos < end) {
    uint16_t key = 0;
    const uint32_t keyEnd = ReadKey(bytes, pos, end, key, result);
    if (keyEnd == end) {
      if (pairs.empty()) return PacketCheck::kMalformed;
      break;
    }
    const uint32_t valueStart = keyEnd + 2;
    if (valueStart >= end) {
      pairs.clear();
      return processing ? PacketCheck::kMalformed : PacketCheck::kIncomplete;
    }
    uint32_t valueEnd = FindSeparator(bytes, valueStart, end);
    uint32_t next = valueEnd + 2;
    if (valueEnd == end) {
      // No closing separator: the value runs to the first 0xC0 byte or to the packet end.
      const void* c0 = std::memchr(bytes + valueStart, 0xC0, end - valueStart);
      if (c0 != nullptr) valueEnd = uint32_t(static_cast<const uint8_t*>(c0) - bytes);
      next = end;
    }
    pairs.push_back(Pair{key, valueStart, uint16_t(valueEnd - valueStart)});
    pos = next;
  }
  if (result != PacketCheck::kComplete) pairs.clear();
  return result;
}

}  // namespace prtc::yahoo
