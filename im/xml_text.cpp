#include "im/xml_text.h"

#include <cstring>

#include "platform/utf.h"

namespace prtc {
namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

struct NamedEntity {
  std::string_view name;  // between "&" and ";"
  char character;
};
constexpr NamedEntity kEntities[] = {
    {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''},
};

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A numeric reference "&#...;" at the start of text (text[1] is "#").
size_t MatchNumeric(std::string_view text, char* utf8, size_t& utf8Length) {
  const bool hex = text.size() > 2 && text[2] == 'x';
  size_t i = hex ? 3 : 2;
  const size_t digitsStart = i;
  uint32_t value = 0;
  bool tooLarge = false;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], hex);
    if (digit < 0) break;
    // Leading zeros are allowed; a value past the last code point stays past it.
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    if (value > kMaxCodePoint) {
      tooLarge = true;
      value = kMaxCodePoint + 1;
    }
  }
  if (i == digitsStart || i >= text.size() || text[i] != ';') return 0;
  if (tooLarge || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  utf8Length = platform::CodePointToUtf8(value, utf8);
  return i + 1;
}

// Appends text with the characters a reader would not read back as written replaced by
// references. Each character is looked for with its own memchr run, so a long text with few of
// them is appended in long runs.
void AppendEscaped(std::string& out, std::string_view text, uint32_t flags) {
  struct Next {
    char c;
    const char* reference;
    size_t at;
  };
  Next next[8];
  size_t count = 0;
  auto add = [&](char c, const char* reference) {
    next[count++] = Next{c, reference, text.find(c)};
  };
  add('<', "&lt;");
  add('>', "&gt;");
  add('&', "&amp;");
  add('\r', "&#13;");  // a reader turns CR and CR LF into LF
  if ((flags & kEncodingXmlDoubleQuote) != 0) add('"', "&quot;");
  if ((flags & kEncodingXmlSingleQuote) != 0) add('\'', "&apos;");
  if ((flags & (kEncodingXmlDoubleQuote | kEncodingXmlSingleQuote)) != 0) {
    // In an attribute value a reader turns tab and LF into spaces.
    add('\t', "&#9;");
    add('\n', "&#10;");
  }
  size_t start = 0;
  for (;;) {
    Next* first = &next[0];
    for (size_t k = 1; k < count; ++k) {
      if (next[k].at < first->at) first = &next[k];
    }
    if (first->at == std::string_view::npos) break;
    out.append(text, start, first->at - start);
    out.append(first->reference);
    start = first->at + 1;
    first->at = text.find(first->c, start);
  }
  out.append(text, start, std::string_view::npos);
}

}  // namespace

size_t MatchXmlReference(std::string_view text, char* utf8, size_t& utf8Length) {
  if (text.size() < 3 || text[0] != '&') return 0;
  if (text[1] == '#') return MatchNumeric(text, utf8, utf8Length);
  for (const NamedEntity& entity : kEntities) {
    const size_t length = entity.name.size() + 2;
    if (text.size() >= length && text.compare(1, entity.name.size(), entity.name) == 0 &&
        text[length - 1] == ';') {
      utf8[0] = entity.character;
      utf8Length = 1;
      return length;
    }
  }
  return 0;
}

void DecodeXmlReferences(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  size_t start = 0;
  for (;;) {
    const void* hit = std::memchr(raw.data() + start, '&', raw.size() - start);
    if (hit == nullptr) break;
    const size_t amp = static_cast<size_t>(static_cast<const char*>(hit) - raw.data());
    out.append(raw, start, amp - start);
    char utf8[4];
    size_t utf8Length = 0;
    const size_t length = MatchXmlReference(raw.substr(amp), utf8, utf8Length);
    if (length == 0) {
      out.push_back('&');
      start = amp + 1;
    } else {
      out.append(utf8, utf8Length);
      start = amp + length;
    }
  }
  out.append(raw, start, std::string_view::npos);
}

void EscapeXmlText(std::string_view text, uint32_t flags, std::string& out) {
  out.clear();
  if ((flags & kEncodingXmlCData) != 0) {
    // "]]>" would end the section: the section is closed after "]]" and a new one opened.
    static constexpr std::string_view kEnd = "]]>";
    size_t start = 0;
    for (size_t end = text.find(kEnd); end != std::string_view::npos;
         end = text.find(kEnd, start)) {
      out.append(text, start, end + 2 - start);
      out.append("]]><![CDATA[");
      start = end + 2;
    }
    out.append(text, start, std::string_view::npos);
    return;
  }
  out.reserve(text.size());
  AppendEscaped(out, text, flags);
}

void ReEncodeXmlField(const TextField& field, std::string_view text, std::string& out) {
  const std::string_view written(reinterpret_cast<const char*>(field.data), field.size);
  const bool decoded = (field.encodingFlags & kEncodingXmlText) != 0 &&
                       written.find('&') != std::string_view::npos;
  bool unchanged = false;
  if (decoded) {
    std::string given;
    DecodeXmlReferences(written, given);
    unchanged = given == text;
  } else {
    unchanged = written == text;
  }
  if (unchanged) {
    out.assign(written);
  } else {
    EscapeXmlText(text, field.encodingFlags, out);
  }
}

}  // namespace prtc
