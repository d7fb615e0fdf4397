#include "jabber/xml_parser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "im/xml_text.h"

namespace prtc::jabber {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Byte classes, one bit each.
enum : uint8_t { kSpace = 1, kQuote = 2, kLt = 4, kGt = 8, kEquals = 16 };
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> table{};
  for (const uint8_t c : {' ', '\t', '\r', '\n'}) table[c] = kSpace;
  table['"'] = table['\''] = kQuote;
  table['<'] = kLt;
  table['>'] = kGt;
  table['='] = kEquals;
  return table;
}();
// Bytes that open or end markup for the markup scanner when they stand outside quoted values.
constexpr uint8_t kMarkup = kQuote | kLt;

bool IsSpace(uint8_t c) { return (kClass[c] & kSpace) != 0; }
bool IsQuote(uint8_t c) { return (kClass[c] & kQuote) != 0; }
bool IsSpaceOrQuote(uint8_t c) { return (kClass[c] & (kSpace | kQuote)) != 0; }
uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

// Position of the first `c` in [from, to), or kNone.
uint32_t FindByte(const uint8_t* data, uint32_t from, uint32_t to, uint8_t c) {
  if (from >= to) return kNone;
  const void* hit = std::memchr(data + from, c, to - from);
  return hit ? uint32_t(static_cast<const uint8_t*>(hit) - data) : kNone;
}

// First position in [from, to) whose byte is neither whitespace nor a quote, or kNone; the
// classes of the bytes passed are or-ed into `passed`.
uint32_t SkipSpaceAndQuotes(const uint8_t* data, uint32_t from, uint32_t to, uint8_t& passed) {
  uint8_t seen = 0;
  for (uint32_t i = from; i < to; ++i) {
    const uint8_t c = kClass[data[i]];
    if ((c & (kSpace | kQuote)) == 0) {
      passed |= seen;
      return i;
    }
    seen |= c;
  }
  passed |= seen;
  return kNone;
}
uint32_t SkipSpaceAndQuotes(const uint8_t* data, uint32_t from, uint32_t to) {
  uint8_t passed = 0;
  return SkipSpaceAndQuotes(data, from, to, passed);
}

// The first byte at or after `from` whose class is in kStop, where one must follow (the tag's
// ">"); the classes in kNoted of the bytes passed are or-ed into `passed`. The common byte,
// of neither kind, costs one test.
template <uint8_t kStop, uint8_t kNoted>
uint32_t ScanTo(const uint8_t* data, uint32_t from, uint8_t& passed) {
  const uint8_t* p = data + from;
  for (;;) {
    while ((kClass[*p] & (kStop | kNoted)) == 0) ++p;
    const uint8_t c = kClass[*p];
    if ((c & kStop) != 0) return uint32_t(p - data);
    passed |= c;
    ++p;
  }
}

// First whitespace or ">" (the bytes that end a name or an unquoted value) at or after from,
// where a ">" follows (the tag's end); a quote or "<" passed is noted in `passed`.
uint32_t FindSpaceOrGt(const uint8_t* data, uint32_t from, uint8_t& passed) {
  return ScanTo<kSpace | kGt, kMarkup>(data, from, passed);
}
uint32_t FindSpaceOrGt(const uint8_t* data, uint32_t from) {
  uint8_t passed = 0;
  return FindSpaceOrGt(data, from, passed);
}

bool HasMarkupByte(const uint8_t* data, uint32_t from, uint32_t to) {
  uint8_t seen = 0;
  for (uint32_t i = from; i < to; ++i) seen |= kClass[data[i]];
  return (seen & kMarkup) != 0;
}

// Bytes that may begin a tag name for the markup scanner.
bool IsNameStart(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool StartsWithNoCase(const uint8_t* p, uint32_t n, std::string_view prefix) {
  if (n < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(p[i]) != Lower(uint8_t(prefix[i]))) return false;
  }
  return true;
}

bool ContainsNoCase(std::string_view text, std::string_view lowerWord) {
  if (lowerWord.empty() || text.size() < lowerWord.size()) return lowerWord.empty();
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t last = text.size() - lowerWord.size();
  for (size_t i = 0; i <= last; ++i) {
    if (Lower(bytes[i]) == uint8_t(lowerWord[0]) &&
        StartsWithNoCase(bytes + i, uint32_t(text.size() - i), lowerWord)) {
      return true;
    }
  }
  return false;
}

std::string_view Bytes(const uint8_t* data, uint32_t from, uint32_t to) {
  return std::string_view(reinterpret_cast<const char*>(data) + from, to - from);
}

class Parser {
 public:
  // `framing`: the parse also checks that the markup scanner frames the bytes as the tree
  // does (Framed() tells).
  explicit Parser(XmlDocument& document, bool framing = false)
      : m_document(document), m_framing(framing) {}

  bool TooDeep() const { return m_tooDeep; }
  bool Framed() const { return !m_unframed; }

  XmlNode* NewNode() { return m_document.arena.Make<XmlNode>(); }
  bool Parse(XmlNode& node, const uint8_t* data, uint32_t size, uint32_t offset, uint32_t depth);

 private:
  enum class TagOutcome { Failed, Done, Content };
  // The tag at data[0] through its first ">" at gt: a node that is complete (an end tag, an
  // empty element, a CDATA section), one whose content follows, or no node.
  TagOutcome ParseTag(XmlNode& node, const uint8_t* data, uint32_t gt, uint32_t depth);
  // The children of an element whose start tag the node holds, through its end tag.
  bool ParseContent(XmlNode& node, const uint8_t* data, uint32_t size, uint32_t depth);
  void ParseAttributes(XmlNode& node, const uint8_t* data, uint32_t from, uint32_t gt);
  // The value of an attribute whose "=" stands before `from`: where the value ends as written,
  // or kNone when only white space follows up to the tag's end.
  uint32_t ParseValue(XmlAttribute& attribute, uint32_t offset, const uint8_t* data, uint32_t from,
                      uint32_t gt);
  bool ParseCData(XmlNode& node, const uint8_t* data, uint32_t nameStart, uint32_t nameEnd,
                  uint32_t depth);
  // The character data of [from, to) with its references decoded: a view into the data unless
  // a reference changes it.
  std::string_view Decoded(const uint8_t* data, uint32_t from, uint32_t to);
  // The text of a Text node: its `consumed` bytes from data.
  void TakeText(XmlNode& node, const uint8_t* data);

  // Bytes of these classes outside quoted values frame otherwise.
  void CheckPassed(uint8_t passed) { m_unframed |= m_framing && (passed & kMarkup) != 0; }

  XmlDocument& m_document;
  const bool m_framing;
  // With m_framing: some byte is framed otherwise by the markup scanner (a quote or "<"
  // outside a value, a value not closed inside its tag, "<" not followed by a name or "/").
  bool m_unframed = false;
  bool m_tooDeep = false;
  bool m_inCData = false;  // parsing a CDATA section's content: its text is taken as written
  bool m_tagHasReference = false;  // the start tag being parsed holds an "&"
};

std::string_view Parser::Decoded(const uint8_t* data, uint32_t from, uint32_t to) {
  const std::string_view bytes = Bytes(data, from, to);
  if (std::memchr(bytes.data(), '&', bytes.size()) == nullptr) return bytes;
  DecodeXmlReferences(bytes, m_document.scratchText);
  return m_document.arena.Copy(m_document.scratchText);
}

bool Parser::Parse(XmlNode& node, const uint8_t* data, uint32_t size, uint32_t offset,
                   uint32_t depth) {
  // The node is new (value-initialised by NewNode, or reset by its caller).
  node.offset = offset;
  if (data == nullptr || size == 0) return false;
  if (depth > kMaxXmlDepth) {
    m_tooDeep = true;
    return false;
  }
  // Character data up to the next "<", or all of it when no tag ends behind a "<".
  const uint32_t gt = data[0] == '<' ? FindByte(data, 1, size, '>') : kNone;
  if (data[0] != '<' || gt == kNone) {
    const uint32_t lt = data[0] == '<' ? kNone : FindByte(data, 1, size, '<');
    node.type = XmlNodeType::Text;
    node.consumed = lt == kNone ? size : lt;
    TakeText(node, data);
    return true;
  }
  switch (ParseTag(node, data, gt, depth)) {
    case TagOutcome::Failed:
      return false;
    case TagOutcome::Done:
      return true;
    case TagOutcome::Content:
      break;
  }
  return ParseContent(node, data, size, depth);
}

Parser::TagOutcome Parser::ParseTag(XmlNode& node, const uint8_t* data, uint32_t gt,
                                    uint32_t depth) {
  node.tagLength = node.consumed = gt + 1;
  const uint32_t nameStart = SkipSpaceAndQuotes(data, 1, gt);
  if (nameStart == kNone) return TagOutcome::Failed;  // "<>", "< >"
  uint8_t passed = 0;
  const uint32_t nameEnd = FindSpaceOrGt(data, nameStart, passed);
  node.name = Bytes(data, nameStart, nameEnd);
  if (m_framing) {
    // Only start and end tags, names and the bytes of an end tag without quotes or "<".
    const bool endTag = data[1] == '/';
    m_unframed |= !(IsNameStart(data[1]) || endTag) || (passed & kMarkup) != 0 ||
                  (endTag && HasMarkupByte(data, nameEnd, gt));
    if (m_unframed) return TagOutcome::Failed;
  }
  m_document.nameInitials |= NameInitialBit(node.name);

  const uint32_t nameLength = nameEnd - nameStart;
  if (nameLength >= 10 && StartsWithNoCase(data + nameStart, nameLength, "![CDATA[") &&
      data[nameEnd - 1] == ']' && data[nameEnd - 2] == ']') {
    return ParseCData(node, data, nameStart, nameEnd, depth) ? TagOutcome::Done : TagOutcome::Failed;
  }
  if (data[nameStart] == '/') {
    node.type = XmlNodeType::ClosingTag;
    return TagOutcome::Done;
  }
  if (nameEnd < gt) {
    m_tagHasReference = std::memchr(data, '&', gt) != nullptr;
    ParseAttributes(node, data, nameEnd, gt);
  }
  // Empty element: the tag's last "/" is followed only by whitespace up to its ">", that is,
  // the last byte before the ">" that is not white space is a "/".
  uint32_t last = gt;
  while (last > 1 && IsSpace(data[last - 1])) --last;
  if (last > 1 && data[last - 1] == '/') {
    node.type = XmlNodeType::EmptyElement;
    return TagOutcome::Done;
  }
  return TagOutcome::Content;
}

bool Parser::ParseContent(XmlNode& node, const uint8_t* data, uint32_t size, uint32_t depth) {
  // Children until an end tag (any end tag closes the element) or a failed child.
  XmlNode* lastChild = nullptr;
  for (;;) {
    XmlNode* child = NewNode();
    if (!Parse(*child, data + node.consumed, size - node.consumed, node.offset + node.consumed,
               depth + 1)) {
      m_document.openNodes = true;
      return !m_tooDeep;
    }
    node.consumed += child->consumed;
    child->parentName = node.name;
    (lastChild == nullptr ? node.firstChild : lastChild->next) = child;
    lastChild = child;
    if (child->type == XmlNodeType::ClosingTag) {
      node.type = XmlNodeType::Element;
      return true;
    }
  }
}

void Parser::TakeText(XmlNode& node, const uint8_t* data) {
  node.literal = m_inCData;
  node.text = m_inCData ? Bytes(data, 0, node.consumed) : Decoded(data, 0, node.consumed);
}

void Parser::ParseAttributes(XmlNode& node, const uint8_t* data, uint32_t from, uint32_t gt) {
  // Collected in the scratch list, then placed in the arena in one piece. The tag's ">" (its
  // first) ends every loop below at the latest.
  std::vector<XmlAttribute>& attributes = m_document.scratchAttributes;
  attributes.clear();
  uint8_t passed = 0;
  uint32_t pos = from;
  for (;;) {
    // White space and quotes between attributes.
    uint8_t c;
    while (((c = kClass[data[pos]]) & (kSpace | kQuote)) != 0) {
      passed |= c;
      ++pos;
    }
    if (pos >= gt) break;
    const uint32_t eq = ScanTo<kEquals | kGt, kMarkup>(data, pos, passed);
    uint32_t nameEnd = eq;
    while (nameEnd > pos && IsSpace(data[nameEnd - 1])) --nameEnd;
    XmlAttribute& attribute = attributes.emplace_back();
    attribute.name = Bytes(data, pos, nameEnd);
    if (eq == gt) break;  // no value
    pos = ParseValue(attribute, node.offset, data, eq + 1, gt);
    if (pos == kNone) break;  // "=" with nothing behind it
  }
  CheckPassed(passed);
  if (attributes.empty()) return;
  const XmlAttribute* placed = m_document.arena.CopyOf(attributes.data(), attributes.size());
  node.attributes = std::span<const XmlAttribute>(placed, attributes.size());
}

uint32_t Parser::ParseValue(XmlAttribute& attribute, uint32_t offset, const uint8_t* data,
                            uint32_t from, uint32_t gt) {
  uint32_t p = from;
  while (p < gt && IsSpace(data[p])) ++p;
  if (p == gt) return kNone;
  // Quoted when the first byte that is not white space is a quote.
  uint32_t rawEnd = 0;
  uint32_t valueStart = p;
  if (IsQuote(data[p])) {
    attribute.quote = static_cast<char>(data[p]);
    const void* close = std::memchr(data + p + 1, data[p], gt - p - 1);
    if (close != nullptr) {
      rawEnd = uint32_t(static_cast<const uint8_t*>(close) - data) + 1;
      ++valueStart;  // the quote
    } else {
      rawEnd = FindSpaceOrGt(data, p);
      m_unframed |= m_framing;
    }
  } else {
    rawEnd = FindSpaceOrGt(data, p);
    m_unframed |= m_framing;
  }
  // The value without white space and quotes at either end.
  uint32_t valueEnd = rawEnd;
  while (valueStart < valueEnd && IsSpaceOrQuote(data[valueStart])) ++valueStart;
  while (valueEnd > valueStart && IsSpaceOrQuote(data[valueEnd - 1])) --valueEnd;
  attribute.value =
      m_tagHasReference ? Decoded(data, valueStart, valueEnd) : Bytes(data, valueStart, valueEnd);
  attribute.valueLength = valueEnd - valueStart;
  attribute.valueOffset = offset + valueStart;
  return rawEnd;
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
  m_document.nameInitials |= NameInitialBit(node.name);

  // The content's offset is its actual position: the first byte after "![CDATA[".
  XmlNode* child = NewNode();
  const uint32_t childOffset = node.offset + nameStart + contentStart;
  m_inCData = true;
  const bool parsed =
      Parse(*child, token + contentStart, close - contentStart, childOffset, depth + 1);
  m_inCData = false;
  if (!parsed || child->type != XmlNodeType::Text) return false;
  node.type = XmlNodeType::CData;
  child->parentName = "CDATA";
  node.firstChild = child;
  node.text = Bytes(token, open, close + 2);
  return true;
}

void Collect(XmlNode* start, std::string_view name, XmlNodeType type, NodeList* collector,
             bool typeTest, XmlNode*& found) {
  for (XmlNode* node = start; node != nullptr; node = node->next) {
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
      Collect(node->firstChild, name, type, collector, typeTest, found);
      if (found != nullptr) return;
    }
  }
}

}  // namespace

bool ParseNode(XmlDocument& document, const uint8_t* data, uint32_t size, uint32_t offset) {
  document.Clear();
  Parser parser(document);
  XmlNode* node = parser.NewNode();
  const bool parsed = parser.Parse(*node, data, size, offset, 0);
  document.root = node;
  document.status = parsed ? kXmlParsed : kXmlNotXml;
  return parsed;
}

bool ParseDocument(XmlDocument& document, const uint8_t* data, uint32_t size) {
  document.Clear();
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

bool BuildStanzaTree(XmlDocument& document, const uint8_t* data, uint32_t size, uint32_t* length) {
  document.Clear();
  if (data == nullptr || size < 2 || data[0] != '<' || !IsNameStart(data[1])) return false;
  Parser parser(document, /*framing=*/true);
  XmlNode* node = parser.NewNode();
  const bool parsed = parser.Parse(*node, data, size, 0, 0);
  // A whole element, framed alike, that the scanner does not take for the stream's own tag.
  if (!parsed || !parser.Framed() || parser.TooDeep() ||
      (node->type != XmlNodeType::Element && node->type != XmlNodeType::EmptyElement) ||
      ContainsNoCase(node->name, "stream")) {
    document.Clear();
    return false;
  }
  node->parentName = "Root";
  document.root = node;
  document.status = kXmlParsed;
  *length = node->consumed;
  return true;
}

bool BuildTree(XmlDocument& document, const uint8_t* data, uint32_t size) {
  document.Clear();
  if (data == nullptr || size == 0) return false;
  document.status = kXmlParsed;
  Parser parser(document);
  uint32_t p = 0;
  XmlNode* last = nullptr;
  // A node that is not linked (a closing tag, a failed parse) is reused for the next one.
  XmlNode* node = nullptr;
  while (p < size) {
    if (node == nullptr) {
      node = parser.NewNode();
    } else {
      *node = XmlNode();
    }
    if (!parser.Parse(*node, data + p, size - p, p, 0)) break;
    p += node->consumed;
    if (node->type == XmlNodeType::ClosingTag) continue;
    if (node->type == XmlNodeType::Open && !EqualsNoCase(node->name, "?xml")) break;
    node->parentName = "Root";
    (last == nullptr ? document.root : last->next) = node;
    last = node;
    node = nullptr;
  }
  if (parser.TooDeep() || document.root == nullptr || document.root->consumed == 0) {
    document.Clear();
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
  FindNode(document.root, name, XmlNodeType::Open, &list, true);
  return list;
}

}  // namespace prtc::jabber
