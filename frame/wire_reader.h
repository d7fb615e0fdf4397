#pragma once
// Bounds-checked readers over wire bytes, shared by every protocol. A reader holds a cursor
// and the number of bytes left; each read reports success or failure, advances the cursor
// and reduces the count by what it consumed. A read of a fixed-size value that does not fit
// consumes nothing. A length larger than what is left is clamped to what is left, consumed,
// and reported as failure (so callers can still see the bytes that did arrive).
#include <cstdint>
#include <cstring>

namespace prtc {

enum class ByteOrder { kBig, kLittle };

// A length-prefixed block or a TLV as found on the wire.
struct WireBlock {
  uint16_t type = 0;                     // TLV type (0 for blocks)
  const uint8_t* header = nullptr;       // first byte of the TLV / block header
  const uint8_t* lengthField = nullptr;  // first byte of the length field
  uint32_t lengthWidth = 0;              // width of the length field in bytes
  uint32_t length = 0;                   // value length, clamped to the bytes that arrived
  const uint8_t* value = nullptr;        // first value byte
};

inline uint16_t LoadU16(const uint8_t* p, ByteOrder order) {
  return order == ByteOrder::kBig ? uint16_t((p[0] << 8) | p[1]) : uint16_t((p[1] << 8) | p[0]);
}
inline uint32_t LoadU32(const uint8_t* p, ByteOrder order) {
  return order == ByteOrder::kBig
             ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
             : (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
inline void StoreU16(uint8_t* p, uint16_t v, ByteOrder order) {
  if (order == ByteOrder::kBig) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  } else {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  }
}
inline void StoreU32(uint8_t* p, uint32_t v, ByteOrder order) {
  for (int i = 0; i < 4; ++i) {
    const int shift = order == ByteOrder::kBig ? 24 - 8 * i : 8 * i;
    p[i] = uint8_t(v >> shift);
  }
}

class WireReader {
 public:
  WireReader() = default;
  WireReader(const uint8_t* data, uint32_t size) : m_cursor(data), m_left(data ? size : 0) {}

  const uint8_t* Cursor() const { return m_cursor; }
  uint32_t Remaining() const { return m_left; }
  bool Empty() const { return m_left == 0; }
  bool Has(uint32_t n) const { return m_left >= n; }

  bool ReadU8(uint8_t& out) {
    if (m_left < 1) return false;
    out = *m_cursor;
    Advance(1);
    return true;
  }
  bool ReadU16(uint16_t& out, ByteOrder order = ByteOrder::kBig) {
    if (m_left < 2) return false;
    out = LoadU16(m_cursor, order);
    Advance(2);
    return true;
  }
  bool ReadU32(uint32_t& out, ByteOrder order = ByteOrder::kBig) {
    if (m_left < 4) return false;
    out = LoadU32(m_cursor, order);
    Advance(4);
    return true;
  }
  // Reads an unsigned integer of 1, 2 or 4 bytes.
  bool ReadUInt(uint32_t width, uint32_t& out, ByteOrder order) {
    switch (width) {
      case 1: {
        uint8_t v;
        if (!ReadU8(v)) return false;
        out = v;
        return true;
      }
      case 2: {
        uint16_t v;
        if (!ReadU16(v, order)) return false;
        out = v;
        return true;
      }
      case 4:
        return ReadU32(out, order);
      default:
        return false;
    }
  }

  // Skips n bytes; clamps and fails when fewer are left.
  bool Skip(uint32_t n) {
    if (n > m_left) {
      Advance(m_left);
      return false;
    }
    Advance(n);
    return true;
  }
  // Takes n bytes; clamps `n` and fails when fewer are left.
  bool ReadBytes(uint32_t& n, const uint8_t*& out) {
    out = m_cursor;
    if (n > m_left) {
      n = m_left;
      Advance(m_left);
      return false;
    }
    Advance(n);
    return true;
  }

  // Type and length (16 bits each, in `order`), then the value. Fails when fewer than 4 bytes
  // are left (nothing consumed), or when the length exceeds what follows (clamped).
  bool ReadTlv(WireBlock& out, ByteOrder order = ByteOrder::kBig) {
    if (m_left < 4) return false;
    out.header = m_cursor;
    out.type = LoadU16(m_cursor, order);
    out.lengthField = m_cursor + 2;
    out.lengthWidth = 2;
    uint32_t length = LoadU16(m_cursor + 2, order);
    Advance(4);
    return TakeValue(out, length);
  }

  // A block preceded by its length of `width` (1, 2 or 4) bytes. Fails when fewer than
  // `width` bytes are left (nothing consumed) or when the length exceeds what follows (clamped).
  bool ReadLengthPrefixed(uint32_t width, WireBlock& out, ByteOrder order = ByteOrder::kBig) {
    if (width != 1 && width != 2 && width != 4) return false;
    if (m_left < width) return false;
    out.header = m_cursor;
    out.type = 0;
    out.lengthField = m_cursor;
    out.lengthWidth = width;
    uint32_t length = 0;
    ReadUInt(width, length, order);
    return TakeValue(out, length);
  }

  // A sub-reader over the next n bytes (clamped); the parent skips them.
  bool Split(uint32_t n, WireReader& sub) {
    const uint8_t* start = m_cursor;
    const bool ok = Skip(n);
    sub = WireReader(start, uint32_t(m_cursor - start));
    return ok;
  }

 private:
  void Advance(uint32_t n) {
    m_cursor += n;
    m_left -= n;
  }
  bool TakeValue(WireBlock& out, uint32_t length) {
    out.value = m_cursor;
    if (length > m_left) {
      out.length = m_left;
      Advance(m_left);
      return false;
    }
    out.length = length;
    Advance(length);
    return true;
  }

  const uint8_t* m_cursor = nullptr;
  uint32_t m_left = 0;
};

}  // namespace prtc
