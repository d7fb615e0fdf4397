#include "jabber/xml_parser.h"

#include <algorithm>
#include <cstring>

#include "im/xml_text.h"

namespace prtc::jabber {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsQuote(uint8_t c) { return c == '"' || c == '\''; }
bool IsSpaceOrQuote(uint8_t c) { return IsSpace(c) || IsQuote(c); }
uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

// Position of the first `c` in [from, to), or kNone.
uint32_t FindByte(const uint8_t* data, uint32_t from, uint32_t to, uint8_t c) {
  if (from >= to) return kNone;
  const void* hit = std::memchr(data + from, c, to - from);
  return hit ? uint32_t(static_cast<const uint8_t*>(hit) - data) : kNone;
}

// First position in [from, to) whose byte is neither whitespace nor a quote, or kNone.
uint32_t SkipSpaceAndQuotes(const uint8_t* data, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    if (!IsSpaceOrQuote(data[i])) return i;
  }
  return kNone;
}

// First whitespace or ">" at or after from (before size), or size.
uint32_t FindSpaceOrGt(const uint8_t* data, uint32_t from, uint32_t size) {
  for (uint32_t i = from; i < size; ++i) {
    if (IsSpace(data[i]) || data[i] == '>') return i;
  }
  return size;
}

bool StartsWithNoCase(const uint8_t* p, uint32_t n, std::string_view prefix) {
  if (n < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(p[i]) != Lower(uint8_t(prefix[i]))) return false;
  }
  return true;
}

std::string Bytes(const uint8_t* data, uint32_t from, uint32_t to) {
  return std::string(reinterpret_cast<const char*>(data) + from, to - from);
}

// The character data of [from, to) with its references decoded into `out`.
void DecodedBytes(const uint8_t* data, uint32_t from, uint32_t to, std::string& out) {
  const char* bytes = reinterpret_cast<const char*>(data) + from;
  if (std::memchr(bytes, '&', to - from) == nullptr) {
    out.assign(bytes, to - from);
  } else {
    DecodeXmlReferences(std::string_view(bytes, to - from), out);
  }
}

class Parser {
 public:
  bool TooDeep() const { return m_tooDeep; }

  bool Parse(XmlNode& node, const uint8_t* data, uint32_t size, uint32_t offset, uint32_t depth);

 private:
  void ParseAttributes(XmlNode& node, const uint8_t* data, uint32_t from, uint32_t gt);
  bool ParseCData(XmlNode& node, const uint8_t* data, uint32_t nameStart, uint32_t nameEnd,
                  uint32_t depth);
  // The text of a Text node: its `consumed` bytes from data.
  void TakeText(XmlNode& node, const uint8_t* data) const;

  bool m_tooDeep = false;
  bool m_inCData = false;  // parsing a CDATA section's content: its text is taken as written
};

void ResetNode(XmlNode& node, uint32_t offset) {
  node.type = XmlNodeType::Open;
  node.name.clear();
  node.text.clear();
  node.parentName.clear();
  node.literal = false;
  node.tagLength = 0;
  node.consumed = 0;
  node.attributes.clear();
  node.firstChild.reset();
  node.next.reset();
  node.offset = offset;
}

bool Parser::Parse(XmlNode& node, const uint8_t* data, uint32_t size, uint32_t offset,
                   uint32_t depth) {
  ResetNode(node, offset);
  if (data == nullptr || size == 0) return false;
  if (depth > kMaxXmlDepth) {
    m_tooDeep = true;
    return false;
  }

  const uint32_t lt = FindByte(data, 0, size, '<');
  if (lt != 0) {
    node.type = XmlNodeType::Text;
    node.consumed = lt == kNone ? size : lt;
    TakeText(node, data);
    return true;
  }
  const uint32_t gt = FindByte(data, 0, size, '>');
  if (gt == kNone) {
    node.type = XmlNodeType::Text;
    node.consumed = size;
    TakeText(node, data);
    return true;
  }
  node.tagLength = node.consumed = gt + 1;

  const uint32_t nameStart = SkipSpaceAndQuotes(data, 1, gt);
  if (nameStart == kNone) return false;  // "<>", "< >"
  const uint32_t nameEnd = FindSpaceOrGt(data, nameStart, size);
  node.name = Bytes(data, nameStart, nameEnd);

  const uint32_t nameLength = nameEnd - nameStart;
  if (nameLength >= 10 && StartsWithNoCase(data + nameStart, nameLength, "![CDATA[") &&
      data[nameEnd - 1] == ']' && data[nameEnd - 2] == ']') {
    return ParseCData(node, data, nameStart, nameEnd, depth);
  }
  if (data[nameStart] == '/') {
    node.type = XmlNodeType::ClosingTag;
    return true;
  }
  if (nameEnd < gt) ParseAttributes(node, data, nameEnd, gt);

  // Empty element: the tag's last "/" is followed only by whitespace up to its ">".
  for (uint32_t i = gt; i-- > 1;) {
    if (data[i] == '/') {
      bool onlySpace = true;
      for (uint32_t j = i + 1; j < gt; ++j) {
        if (!IsSpace(data[j])) {
          onlySpace = false;
          break;
        }
      }
      if (onlySpace) {
        node.type = XmlNodeType::EmptyElement;
        return true;
      }
      break;
    }
  }

  // Content: children until an end tag (any end tag closes the element) or a failed child.
  XmlNode* last = nullptr;
  for (;;) {
    auto child = std::make_unique<XmlNode>();
    if (!Parse(*child, data + node.consumed, size - node.consumed, offset + node.consumed,
               depth + 1)) {
      return !m_tooDeep;
    }
    node.consumed += child->consumed;
    child->parentName = node.name;
    const bool closing = child->type == XmlNodeType::ClosingTag;
    XmlNode* raw = child.get();
    if (last == nullptr) {
      node.firstChild = std::move(child);
    } else {
      last->next = std::move(child);
    }
    last = raw;
    if (closing) {
      node.type = XmlNodeType::Element;
      return true;
    }
  }
}

void Parser::TakeText(XmlNode& node, const uint8_t* data) const {
  node.literal = m_inCData;
  if (m_inCData) {
    node.text = Bytes(data, 0, node.consumed);
  } else {
    DecodedBytes(data, 0, node.consumed, node.text);
  }
}

void Parser::ParseAttributes(XmlNode& node, const uint8_t* data, uint32_t from, uint32_t gt) {
  uint32_t pos = SkipSpaceAndQuotes(data, from, gt);
  while (pos != kNone) {
    XmlAttribute& attribute = node.attributes.emplace_back();
    uint32_t eq = FindByte(data, pos, gt, '=');
    if (eq == kNone) eq = gt;
    uint32_t nameEnd = eq;
    while (nameEnd > pos && IsSpace(data[nameEnd - 1])) --nameEnd;
    attribute.name = Bytes(data, pos, nameEnd);
    if (eq == gt) return;  // no value

    const uint32_t v = eq + 1;
    uint32_t p = kNone;
    for (uint32_t i = v; i < gt; ++i) {
      if (!IsSpace(data[i])) {
        p = i;
        break;
      }
    }
    uint32_t quote = kNone;
    for (uint32_t i = v; i < gt; ++i) {
      if (IsQuote(data[i])) {
        quote = i;
        break;
      }
    }
    uint32_t rawStart = 0;
    uint32_t rawEnd = 0;
    if (quote != kNone && quote == p) {
      rawStart = p;
      const uint32_t close = FindByte(data, p + 1, gt, data[p]);
      rawEnd = close != kNone ? close + 1 : FindSpaceOrGt(data, p, gt + 1);
    } else if (p != kNone) {
      rawStart = p;
      rawEnd = FindSpaceOrGt(data, p, gt + 1);
    } else {
      return;  // "=" with nothing behind it
    }

    uint32_t valueStart = rawStart;
    uint32_t valueEnd = rawEnd;
    while (valueStart < valueEnd && IsSpaceOrQuote(data[valueStart])) ++valueStart;
    while (valueEnd > valueStart && IsSpaceOrQuote(data[valueEnd - 1])) --valueEnd;
    DecodedBytes(data, valueStart, valueEnd, attribute.value);
    attribute.valueLength = valueEnd - valueStart;
    attribute.valueOffset = node.offset + valueStart;
    if (rawStart == quote) attribute.quote = static_cast<char>(data[rawStart]);

    pos = SkipSpaceAndQuotes(data, rawEnd, gt);
  }
}

bool Parser::ParseCData(XmlNode& node, const uint8_t* data, uint32_t nameStart, uint32_t nameEnd,
                        uint32_t depth) {
  const uint32_t tokenLength = nameEnd - nameStart;
  const uint8_t* token = data + nameStart;
  uint32_t open = kNone;
  for (uint32_t i = 0; i + 8 <= tokenLength; ++i) {
    if (StartsWithNoCase(token + i, tokenLength - i, "![CDATA[")) {
      open = i;
      break;
    }
  }
  if (open == kNone) return false;
  const uint32_t contentStart = open + 8;
  // "]]" within the (token length - 8) bytes that follow "![CDATA[".
  const uint32_t searchEnd = std::min(tokenLength, contentStart + (tokenLength - 8));
  uint32_t close = kNone;
  for (uint32_t i = contentStart; i + 2 <= searchEnd; ++i) {
    if (token[i] == ']' && token[i + 1] == ']') {
      close = i;
      break;
    }
  }
  if (close == kNone) return false;
  node.name = "CDATA";

  // The content's offset is its actual position: the first byte after "![CDATA[".
  auto child = std::make_unique<XmlNode>();
  const uint32_t childOffset = node.offset + nameStart + contentStart;
  m_inCData = true;
  const bool parsed =
      Parse(*child, token + contentStart, close - contentStart, childOffset, depth + 1);
  m_inCData = false;
  if (!parsed || child->type != XmlNodeType::Text) return false;
  node.type = XmlNodeType::CData;
  child->parentName = "CDATA";
  node.firstChild = std::move(child);
  node.text = Bytes(token, open, close + 2);
  return true;
}

void Collect(XmlNode* start, std::string_view name, XmlNodeType type, NodeList* collector,
             bool typeTest, XmlNode*& found) {
  for (XmlNode* node = start; node != nullptr; node = node->next.get()) {
    bool match = !name.empty() && EqualsNoCase(node->name, name);
    if (!match && typeTest) match = node->type == type;
    if (match) {
      if (collector == nullptr) {
        found = node;
        return;
      }
      collector->push_back(node);
    }
    if (node->firstChild) {
      Collect(node->firstChild.get(), name, type, collector, typeTest, found);
      if (found != nullptr) return;
    }
  }
}

}  // namespace

XmlNode::~XmlNode() {
  std::unique_ptr<XmlNode> sibling = std::move(next);
  while (sibling) sibling = std::move(sibling->next);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(uint8_t(a[i])) != Lower(uint8_t(b[i]))) return false;
  }
  return true;
}

bool ParseNode(XmlNode& node, const uint8_t* data, uint32_t size, uint32_t offset) {
  Parser parser;
  return parser.Parse(node, data, size, offset, 0);
}

bool ParseDocument(XmlDocument& document, const uint8_t* data, uint32_t size) {
  if (data == nullptr || size == 0) return false;
  // 32-bit counters (a count never exceeds size) let the loop run on more bytes per step; the
  // comparisons below are made in 64 bits.
  uint32_t openCount = 0;
  uint32_t closeCount = 0;
  for (uint32_t i = 0; i < size; ++i) {
    openCount += data[i] == '<';
    closeCount += data[i] == '>';
  }
  const uint64_t opens = openCount;
  const uint64_t closes = closeCount;
  if (opens != closes) {
    if (opens + 1 == closes || closes + 1 == opens) {
      document.status = kXmlIncomplete;
      return true;
    }
    document.status = kXmlNotXml;
    return false;
  }
  return BuildTree(document, data, size);
}

bool BuildTree(XmlDocument& document, const uint8_t* data, uint32_t size) {
  if (data == nullptr || size == 0) return false;
  document.status = kXmlParsed;
  Parser parser;
  uint32_t p = 0;
  XmlNode* last = nullptr;
  while (p < size) {
    auto node = std::make_unique<XmlNode>();
    if (!parser.Parse(*node, data + p, size - p, p, 0)) break;
    p += node->consumed;
    if (node->type == XmlNodeType::ClosingTag) continue;
    if (node->type == XmlNodeType::Open && !EqualsNoCase(node->name, "?xml")) break;
    node->parentName = "Root";
    XmlNode* raw = node.get();
    if (last == nullptr) {
      document.root = std::move(node);
    } else {
      last->next = std::move(node);
    }
    last = raw;
  }
  if (parser.TooDeep() || !document.root || document.root->consumed == 0) {
    document.root.reset();
    document.status = kXmlNotXml;
    return false;
  }
  return true;
}

XmlNode* FindNode(XmlNode* start, std::string_view name, XmlNodeType type, NodeList* collector,
                  bool typeTest) {
  XmlNode* found = nullptr;
  Collect(start, name, type, collector, typeTest, found);
  return found;
}

NodeList FindAllByType(XmlNode* start, XmlNodeType type) {
  NodeList list;
  FindNode(start, {}, type, &list, true);
  return list;
}

NodeList FindAllByName(const XmlDocument& document, std::string_view name) {
  NodeList list;
  if (name.empty()) return list;
  FindNode(document.root.get(), name, XmlNodeType::Open, &list, true);
  return list;
}

}  // namespace prtc::jabber
