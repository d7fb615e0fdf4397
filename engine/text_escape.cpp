#include "text_escape.h"

#include <cstdint>

namespace prtc::replay {
namespace {

// Length of the valid UTF-8 sequence at i (2 to 4), or 0.
size_t Utf8Sequence(std::string_view bytes, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  const uint8_t lead = byte(i);
  size_t length = 0;
  uint32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  uint32_t code = lead & (0xFF >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

const char kHex[] = "0123456789abcdef";

// Quotes the first `end` bytes, keeping valid UTF-8 sequences as they are and
// escaping other control and non-ASCII bytes as `hexPrefix` plus two hex digits.
std::string Quote(std::string_view bytes, size_t end, const char* hexPrefix) {
  std::string out = "\"";
  for (size_t i = 0; i < end;) {
    const auto c = static_cast<uint8_t>(bytes[i]);
    if (c >= 0x80) {
      if (const size_t length = Utf8Sequence(bytes, i)) {
        out.append(bytes.substr(i, length));
        i += length;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += hexPrefix;
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace

std::string JsonString(std::string_view bytes) { return Quote(bytes, bytes.size(), "\\u00"); }

std::string QuotedText(std::string_view bytes, size_t maxBytes) {
  const size_t end = bytes.size() < maxBytes ? bytes.size() : maxBytes;
  std::string out = Quote(bytes, end, "\\x");
  if (end < bytes.size()) out += "...";
  return out;
}

}  // namespace prtc::replay
