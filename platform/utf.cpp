#include "platform/utf.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace prtc::platform {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Unit readers for the three UTF-16 input forms. Ascii4 writes units i..i+3 as four bytes
// when all four are ASCII and says whether it did.
struct HostUnits {
  const uint16_t* p;
  bool Ascii16(size_t, char*) const { return false; }
  uint16_t operator[](size_t i) const { return p[i]; }
  bool Ascii4(size_t i, char* out) const {
    if ((p[i] | p[i + 1] | p[i + 2] | p[i + 3]) >= 0x80) return false;
    for (size_t k = 0; k < 4; ++k) out[k] = static_cast<char>(p[i + k]);
    return true;
  }
};

// Four units of byte-string input as one little-endian 64-bit word: byte k of the input is
// bits 8k..8k+7.
inline uint64_t LoadWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  if constexpr (std::endian::native == std::endian::big) {
    uint64_t r = 0;
    for (int k = 0; k < 8; ++k) r |= uint64_t((w >> (8 * k)) & 0xFF) << (8 * (7 - k));
    w = r;
  }
  return w;
}

// The even bytes of a word (bits 0..7, 16..23, 32..39, 48..55) as four bytes.
inline void StoreEvenBytes(uint64_t w, char* out) {
  w &= 0x00FF00FF00FF00FFull;
  w = (w | (w >> 8)) & 0x0000FFFF0000FFFFull;
  w = (w | (w >> 16)) & 0xFFFFFFFFull;
  if constexpr (std::endian::native == std::endian::little) {
    const auto bytes = static_cast<uint32_t>(w);
    std::memcpy(out, &bytes, sizeof(bytes));
  } else {
    for (size_t k = 0; k < 4; ++k) out[k] = static_cast<char>(w >> (8 * k));
  }
}

// Sixteen units of byte-string input (32 bytes) as sixteen bytes when all are ASCII.
#if defined(__SSE2__)
template <bool kBigEndian>
inline bool Ascii16(const uint8_t* p, char* out) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  // Each 16-bit lane holds a unit's first byte in its low half; an ASCII unit has none of
  // these bits set.
  const __m128i notAscii = _mm_set1_epi16(static_cast<short>(kBigEndian ? 0x80FF : 0xFF80));
  const __m128i bits = _mm_and_si128(_mm_or_si128(a, b), notAscii);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(bits, _mm_setzero_si128())) != 0xFFFF) return false;
  if constexpr (kBigEndian) {
    a = _mm_srli_epi16(a, 8);
    b = _mm_srli_epi16(b, 8);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
  return true;
}
#else
template <bool kBigEndian>
inline bool Ascii16(const uint8_t*, char*) {
  return false;
}
#endif

struct LeUnits {
  const uint8_t* p;
  uint16_t operator[](size_t i) const {
    return static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  }
  bool Ascii16(size_t i, char* out) const { return platform::Ascii16<false>(p + 2 * i, out); }
  bool Ascii4(size_t i, char* out) const {
    const uint64_t w = LoadWord(p + 2 * i);
    if ((w & 0xFF80FF80FF80FF80ull) != 0) return false;
    StoreEvenBytes(w, out);
    return true;
  }
};
struct BeUnits {
  const uint8_t* p;
  uint16_t operator[](size_t i) const {
    return static_cast<uint16_t>((p[2 * i] << 8) | p[2 * i + 1]);
  }
  bool Ascii16(size_t i, char* out) const { return platform::Ascii16<true>(p + 2 * i, out); }
  bool Ascii4(size_t i, char* out) const {
    const uint64_t w = LoadWord(p + 2 * i);
    if ((w & 0x80FF80FF80FF80FFull) != 0) return false;
    StoreEvenBytes(w >> 8, out);
    return true;
  }
};

inline char* PutUtf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Writes `count` units as UTF-8 to `out` (room for three bytes per unit: a pair gives four
// bytes for two units); returns the end of what it wrote.
template <typename Units>
char* WriteUtf8(Units in, size_t count, char* out) {
  size_t i = 0;
  while (i < count) {
    // Runs of ASCII, sixteen and then four units at a time.
    bool block = false;
    while (i + 16 <= count && in.Ascii16(i, out)) {
      out += 16;
      i += 16;
      block = true;
    }
    // A tail shorter than a block behind an ASCII block: the last sixteen units, overlapping
    // that block (whose units are one byte each, so its bytes are written again as they are).
    if (block && i < count && count - i < 16) {
      const size_t back = 16 - (count - i);
      if (in.Ascii16(count - 16, out - back)) {
        out += count - i;
        break;
      }
    }
    while (i + 4 <= count && in.Ascii4(i, out)) {
      out += 4;
      i += 4;
    }
    if (i == count) {
      break;
    }
    const uint32_t unit = in[i++];
    if (unit < 0x80) {
      *out++ = static_cast<char>(unit);
      continue;
    }
    uint32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      cp = kReplacement;
      if (unit <= 0xDBFF && i < count) {
        const uint32_t low = in[i];
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    out = PutUtf8(out, cp);
  }
  return out;
}

// The result is written into a buffer sized once and trimmed at the end.
template <typename Units>
void ToUtf8(Units in, size_t count, std::string& result) {
  if (count == 0) {
    result.clear();
    return;
  }
  if (count > std::numeric_limits<size_t>::max() / 3) {
    throw std::length_error("UTF-16 text too long");
  }
  result.resize(count * 3);
  char* const begin = result.data();
  result.resize(static_cast<size_t>(WriteUtf8(in, count, begin) - begin));
}

template <typename Units>
std::string ToUtf8(Units in, size_t count) {
  std::string result;
  ToUtf8(in, count, result);
  return result;
}

// Decodes one UTF-8 sequence at text[i] (text[i] >= 0x80), advances i past the
// sequence or past its maximal ill-formed subpart, and returns the code point
// or U+FFFD.
inline uint32_t DecodeUtf8(const unsigned char* text, size_t length, size_t& i) {
  const uint32_t lead = text[i++];
  size_t trail;
  uint32_t cp;
  unsigned char low = 0x80;   // range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0;  // no overlong forms
    } else if (lead == 0xED) {
      high = 0x9F;  // no encoded surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90;  // no overlong forms
    } else if (lead == 0xF4) {
      high = 0x8F;  // nothing above U+10FFFF
    }
  } else {
    return kReplacement;  // continuation byte, C0, C1, F5..FF
  }
  for (size_t k = 0; k < trail; ++k) {
    if (i >= length) {
      return kReplacement;
    }
    const unsigned char b = text[i];
    if (k == 0 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) {
      return kReplacement;  // b starts the next sequence
    }
    cp = (cp << 6) | (b & 0x3Fu);
    ++i;
  }
  return cp;
}

// Unit writers for the three UTF-16 output forms; each holds its own cursor
// so that the conversion loop keeps it in a register.
struct HostWriter {
  char16_t* p;
  void operator()(uint16_t unit) { *p++ = static_cast<char16_t>(unit); }
};
struct LeWriter {
  char* p;
  void operator()(uint16_t unit) {
    p[0] = static_cast<char>(unit & 0xFF);
    p[1] = static_cast<char>(unit >> 8);
    p += 2;
  }
};
struct BeWriter {
  char* p;
  void operator()(uint16_t unit) {
    p[0] = static_cast<char>(unit >> 8);
    p[1] = static_cast<char>(unit & 0xFF);
    p += 2;
  }
};

// Writes the UTF-16 units of the UTF-8 text through put and returns the
// writer with its final cursor. Every input byte gives at most one unit (a
// four-byte sequence gives two).
template <typename Writer>
Writer FromUtf8(const char* text, size_t length, Writer put) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= length) {
      uint64_t word;
      std::memcpy(&word, in + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) {
        break;
      }
      for (size_t k = 0; k < 8; ++k) {
        put(in[i + k]);
      }
      i += 8;
    }
    if (i == length) {
      break;
    }
    if (in[i] < 0x80) {
      put(static_cast<uint16_t>(in[i++]));
      continue;
    }
    const uint32_t cp = DecodeUtf8(in, length, i);
    if (cp >= 0x10000) {
      put(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      put(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      put(static_cast<uint16_t>(cp));
    }
  }
  return put;
}

template <typename Writer>
std::string ToUtf16Bytes(const char* text, size_t length) {
  std::string result;
  if (text == nullptr || length == 0) {
    return result;
  }
  if (length > std::numeric_limits<size_t>::max() / 2) {
    throw std::length_error("UTF-8 text too long");
  }
  result.resize(length * 2);
  char* const begin = result.data();
  const Writer end = FromUtf8(text, length, Writer{begin});
  result.resize(static_cast<size_t>(end.p - begin));
  return result;
}

}  // namespace

size_t CodePointToUtf8(uint32_t codePoint, char* out) {
  return static_cast<size_t>(PutUtf8(out, codePoint) - out);
}

std::string Utf16ToUtf8(const uint16_t* units, size_t count) {
  if (units == nullptr) {
    return {};
  }
  return ToUtf8(HostUnits{units}, count);
}

std::string Utf16ZToUtf8(const uint16_t* zeroTerminated) {
  if (zeroTerminated == nullptr) {
    return {};
  }
  size_t count = 0;
  while (zeroTerminated[count] != 0) {
    ++count;
  }
  return ToUtf8(HostUnits{zeroTerminated}, count);
}

std::string Utf16LeBytesToUtf8(const uint8_t* bytes, size_t byteCount) {
  if (bytes == nullptr) {
    return {};
  }
  return ToUtf8(LeUnits{bytes}, byteCount / 2);
}

void Utf16LeBytesToUtf8(const uint8_t* bytes, size_t byteCount, std::string& out) {
  if (bytes == nullptr) {
    out.clear();
    return;
  }
  ToUtf8(LeUnits{bytes}, byteCount / 2, out);
}

std::string Utf16BeBytesToUtf8(const uint8_t* bytes, size_t byteCount) {
  if (bytes == nullptr) {
    return {};
  }
  return ToUtf8(BeUnits{bytes}, byteCount / 2);
}

size_t Utf16LeBytesToUtf8(const uint8_t* bytes, size_t byteCount, char* out) {
  if (bytes == nullptr) {
    return 0;
  }
  return static_cast<size_t>(WriteUtf8(LeUnits{bytes}, byteCount / 2, out) - out);
}

size_t Utf16BeBytesToUtf8(const uint8_t* bytes, size_t byteCount, char* out) {
  if (bytes == nullptr) {
    return 0;
  }
  return static_cast<size_t>(WriteUtf8(BeUnits{bytes}, byteCount / 2, out) - out);
}

std::u16string Utf8ToUtf16(const char* text, size_t length) {
  std::u16string result;
  if (text == nullptr || length == 0) {
    return result;
  }
  result.resize(length);
  char16_t* const begin = result.data();
  const HostWriter end = FromUtf8(text, length, HostWriter{begin});
  result.resize(static_cast<size_t>(end.p - begin));
  return result;
}

std::string Utf8ToUtf16LeBytes(const char* text, size_t length) {
  return ToUtf16Bytes<LeWriter>(text, length);
}

std::string Utf8ToUtf16BeBytes(const char* text, size_t length) {
  return ToUtf16Bytes<BeWriter>(text, length);
}

}  // namespace prtc::platform
