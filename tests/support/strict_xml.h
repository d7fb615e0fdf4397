#pragma once
// A strict reader of XML fragments for tests: what a conforming XML parser accepts (elements
// closed in order, quoted attribute values without "<", "&" only as a well-formed reference of
// a character XML allows, no "]]>" in text, comments, CDATA sections, processing
// instructions), with the texts and attribute values as a reader sees them (references decoded,
// CR LF and CR read as LF, and in an attribute value tab, CR and LF read as spaces). Independent
// of the library's own parser and decoder, so that tests can judge what the library delivers.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/utf.h"

namespace prtc::test {

struct StrictElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // values decoded
  std::string text;  // the character data directly inside, references decoded, CDATA included
  std::vector<StrictElement> children;

  const std::string* Attribute(std::string_view attributeName) const {
    for (const auto& [n, v] : attributes) {
      if (n == attributeName) return &v;
    }
    return nullptr;
  }
  // The first element named `elementName` in document order (this one included), or null.
  const StrictElement* Find(std::string_view elementName) const {
    if (name == elementName) return this;
    for (const StrictElement& child : children) {
      if (const StrictElement* found = child.Find(elementName)) return found;
    }
    return nullptr;
  }
};

class StrictXmlReader {
 public:
  // Reads a sequence of whole elements (white space between them). False with `error` set when
  // the input is not well-formed.
  bool Read(std::string_view in, std::vector<StrictElement>& elements, std::string& error) {
    m_in = in;
    m_pos = 0;
    m_error.clear();
    elements.clear();
    while (Ok()) {
      SkipSpace();
      if (m_pos >= m_in.size()) break;
      if (Starts("<?") || Starts("<!--")) {
        SkipMisc();
        continue;
      }
      if (m_in[m_pos] != '<') {
        Fail("text outside an element");
        break;
      }
      StrictElement& element = elements.emplace_back();
      ReadElement(element, 0);
    }
    error = m_error;
    return m_error.empty();
  }

 private:
  bool Ok() const { return m_error.empty(); }
  void Fail(std::string what) {
    if (m_error.empty()) m_error = what + " at byte " + std::to_string(m_pos);
  }
  bool Starts(std::string_view s) const { return m_in.substr(m_pos, s.size()) == s; }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsNameChar(char c, bool first) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80) {
      return true;
    }
    return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
  }
  void SkipSpace() {
    while (m_pos < m_in.size() && IsSpace(m_in[m_pos])) ++m_pos;
  }
  void SkipMisc() {
    const bool comment = Starts("<!--");
    const std::string_view end = comment ? "-->" : "?>";
    const size_t found = m_in.find(end, m_pos + 2);
    if (found == std::string_view::npos) return Fail("unterminated comment or instruction");
    m_pos = found + end.size();
  }
  std::string ReadName() {
    const size_t start = m_pos;
    if (m_pos >= m_in.size() || !IsNameChar(m_in[m_pos], true)) {
      Fail("name expected");
      return {};
    }
    while (m_pos < m_in.size() && IsNameChar(m_in[m_pos], false)) ++m_pos;
    return std::string(m_in.substr(start, m_pos - start));
  }
  static bool IsXmlChar(uint32_t cp) {
    if (cp == 0x9 || cp == 0xA || cp == 0xD) return true;
    if (cp < 0x20) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp == 0xFFFE || cp == 0xFFFF) return false;
    return cp <= 0x10FFFF;
  }
  // A reference at m_pos ("&"), appended decoded.
  void ReadReference(std::string& out) {
    const size_t semicolon = m_in.find(';', m_pos);
    if (semicolon == std::string_view::npos) return Fail("unterminated reference");
    const std::string_view body = m_in.substr(m_pos + 1, semicolon - m_pos - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [n, c] : kNamed) {
      if (body == n) {
        out.push_back(c);
        m_pos = semicolon + 1;
        return;
      }
    }
    if (body.size() < 2 || body[0] != '#') return Fail("undeclared entity");
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return Fail("bad character reference");
    uint32_t cp = 0;
    for (const char c : digits) {
      uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = uint32_t(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        d = uint32_t(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        d = uint32_t(c - 'A' + 10);
      } else {
        return Fail("bad character reference");
      }
      cp = cp * (hex ? 16 : 10) + d;
    }
    if (!IsXmlChar(cp)) return Fail("reference to a character XML does not allow");
    char utf8[4];
    out.append(utf8, platform::CodePointToUtf8(cp, utf8));
    m_pos = semicolon + 1;
  }
  void ReadElement(StrictElement& element, int depth) {
    if (depth > 64) return Fail("too deep");
    ++m_pos;  // "<"
    element.name = ReadName();
    for (;;) {
      if (!Ok()) return;
      const size_t before = m_pos;
      SkipSpace();
      if (m_pos >= m_in.size()) return Fail("unterminated start tag");
      if (Starts("/>")) {
        m_pos += 2;
        return;
      }
      if (m_in[m_pos] == '>') {
        ++m_pos;
        break;
      }
      if (m_pos == before) return Fail("space expected before an attribute");
      std::string name = ReadName();
      SkipSpace();
      if (m_pos >= m_in.size() || m_in[m_pos] != '=') return Fail("\"=\" expected");
      ++m_pos;
      SkipSpace();
      if (m_pos >= m_in.size() || (m_in[m_pos] != '"' && m_in[m_pos] != '\'')) {
        return Fail("quoted value expected");
      }
      const char quote = m_in[m_pos++];
      std::string value;
      while (Ok()) {
        if (m_pos >= m_in.size()) return Fail("unterminated attribute value");
        const char c = m_in[m_pos];
        if (c == quote) {
          ++m_pos;
          break;
        }
        if (c == '<') return Fail("\"<\" in an attribute value");
        if (c == '&') {
          ReadReference(value);
        } else {
          CheckByte(c);
          if (c == '\r' && m_pos + 1 < m_in.size() && m_in[m_pos + 1] == '\n') ++m_pos;
          value.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
          ++m_pos;
        }
      }
      if (element.Attribute(name) != nullptr) return Fail("duplicate attribute " + name);
      element.attributes.emplace_back(std::move(name), std::move(value));
    }
    // Content up to the matching end tag.
    while (Ok()) {
      if (m_pos >= m_in.size()) return Fail("unclosed element " + element.name);
      if (Starts("</")) {
        m_pos += 2;
        if (ReadName() != element.name) return Fail("end tag does not match " + element.name);
        SkipSpace();
        if (m_pos >= m_in.size() || m_in[m_pos] != '>') return Fail("\">\" expected");
        ++m_pos;
        return;
      }
      if (Starts("<![CDATA[")) {
        const size_t end = m_in.find("]]>", m_pos + 9);
        if (end == std::string_view::npos) return Fail("unterminated CDATA section");
        element.text.append(m_in.substr(m_pos + 9, end - m_pos - 9));
        m_pos = end + 3;
      } else if (Starts("<!--") || Starts("<?")) {
        SkipMisc();
      } else if (m_in[m_pos] == '<') {
        ReadElement(element.children.emplace_back(), depth + 1);
      } else if (m_in[m_pos] == '&') {
        ReadReference(element.text);
      } else {
        if (Starts("]]>")) return Fail("\"]]>\" in text");
        CheckByte(m_in[m_pos]);
        if (m_in[m_pos] == '\r') {
          if (m_pos + 1 < m_in.size() && m_in[m_pos + 1] == '\n') ++m_pos;
          element.text.push_back('\n');
          ++m_pos;
        } else {
          element.text.push_back(m_in[m_pos++]);
        }
      }
    }
  }
  void CheckByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && !IsXmlChar(u)) Fail("control character");
  }

  std::string_view m_in;
  size_t m_pos = 0;
  std::string m_error;
};

}  // namespace prtc::test
