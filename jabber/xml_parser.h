#pragma once
// A small, tolerant tree builder for the XML that Jabber streams carry. It knows start tags,
// end tags, single-tag elements, character data and CDATA sections, and treats comments,
// processing instructions and declarations as tags. The texts and attribute values it reports
// have their references decoded (im/xml_text.h; a CDATA section's text as written), while every
// node and every attribute value records the absolute position of its bytes as written in the
// parsed buffer, so that texts can be pointed at and rewritten in place. The parser keeps no
// state between calls: each buffer is parsed from its first byte into a fresh tree.
//
// The tree lives in its document's arena (jabber/xml_arena.h): names, texts and values are
// views into the parsed bytes (a decoded text or value that differs from its bytes, into the
// arena), so the parsed bytes must stay in place as long as the tree is used. Parsing into a
// document empties it first and reuses its storage.
//
// Bounds: nesting deeper than kMaxXmlDepth makes the whole buffer "not XML" (the parser
// recurses once per level). The tree's size is bounded by the input: every node covers at
// least one input byte, and the input is bounded by the caller (the hold-back cap).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jabber/xml_arena.h"

namespace prtc::jabber {

// Deepest nesting the parser accepts; no real stream comes near it.
inline constexpr uint32_t kMaxXmlDepth = 256;

enum class XmlNodeType : int32_t {
  Open = 0,          // a start tag whose end tag was not found; its children follow it
  EmptyElement = 1,  // a single tag whose last "/" is followed only by whitespace
  ClosingTag = 2,    // an end tag
  Text = 3,          // character data
  Element = 4,       // a start tag, its content and an end tag (its last child)
  CData = 5,         // a CDATA section written without whitespace
};

struct XmlAttribute {
  std::string_view name;
  std::string_view value;    // references decoded
  uint32_t valueLength = 0;  // bytes the value takes as written
  uint32_t valueOffset = 0;  // position of the value's first byte in the whole parsed buffer
  char quote = 0;            // the quote character around the value, 0 when unquoted
};

struct XmlNode {
  std::string_view name;        // as written; empty for Text; "CDATA" for CData
  std::string_view text;        // Text: the character data (references decoded, but not in a
                                // CDATA section); CData: "![CDATA[" through "]]" as written
  std::string_view parentName;  // "Root" at the top level, "CDATA" inside a CData node
  std::span<const XmlAttribute> attributes;  // in the order written
  XmlNodeType type = XmlNodeType::Open;
  uint32_t tagLength = 0;  // start tag from "<" to the first ">" inclusive; 0 for Text
  uint32_t consumed = 0;   // input bytes the node covers
  uint32_t offset = 0;     // position of the node's first byte in the whole parsed buffer
  bool literal = false;    // Text: the content of a CDATA section (no references)
  XmlNode* firstChild = nullptr;
  XmlNode* next = nullptr;
};

// The bit of a name's first byte, lower case, among the 26 letters (0 for any other byte).
inline uint32_t NameInitialBit(std::string_view name) {
  if (name.empty()) return 0;
  const uint8_t letter = uint8_t(uint8_t(name[0]) | 0x20) - uint8_t('a');
  return letter < 26 ? uint32_t(1) << letter : 0;
}

// Document status values.
inline constexpr int32_t kXmlNotXml = -1;
inline constexpr int32_t kXmlParsed = 0;
inline constexpr int32_t kXmlIncomplete = 1;

struct XmlDocument {
  XmlNode* root = nullptr;  // top-level nodes chained through next
  int32_t status = kXmlNotXml;
  // What the parse met, so that searches for names it never met can be skipped: the initials
  // of every node name (NameInitialBit), and whether an element was left open.
  uint32_t nameInitials = 0;
  bool openNodes = false;
  // The tree's storage and the parser's scratch, kept for the next parse.
  XmlArena arena;
  std::vector<XmlAttribute> scratchAttributes;
  std::string scratchText;

  // No tree; the storage stays for the next one (up to kXmlArenaKept bytes of each kind).
  void Clear() {
    root = nullptr;
    status = kXmlNotXml;
    nameInitials = 0;
    openNodes = false;
    arena.Clear();
    if (scratchText.capacity() > kXmlArenaKept) std::string().swap(scratchText);
    if (scratchAttributes.capacity() * sizeof(XmlAttribute) > kXmlArenaKept) {
      std::vector<XmlAttribute>().swap(scratchAttributes);
    }
  }
  // False when no node of the tree can be named `name` (any case).
  bool MayHoldName(std::string_view name) const { return (nameInitials & NameInitialBit(name)) != 0; }
};

// References to nodes of a tree in document order; owns nothing.
using NodeList = std::vector<XmlNode*>;

// Parses size bytes into the document (emptied first). A buffer whose counts of
// "<" and ">" differ by exactly one is incomplete: status 1, true, no tree.
bool ParseDocument(XmlDocument& document, const uint8_t* data, uint32_t size);

// The tree of ParseDocument without the bracket count, for bytes whose markup is known to be
// complete (a unit framed by the markup scanner): status 0 and true, or -1 and false.
bool BuildTree(XmlDocument& document, const uint8_t* data, uint32_t size);

// The tree of one stanza at the start of data, built in the pass that frames it, when the
// markup scanner frames the same bytes as one stanza (jabber/markup_scanner.h): an element
// from its start tag through its end tag, or a single empty-element tag, whose tags hold no
// quote or "<" outside quoted values, each value closed inside its tag, every "<" followed by
// a name or "/", and not the stream's own tag. Then the document holds the tree BuildTree
// builds from those bytes, *length their count, and true; otherwise false and no tree (the
// scanner frames the bytes).
bool BuildStanzaTree(XmlDocument& document, const uint8_t* data, uint32_t size, uint32_t* length);

// Parses one node, with its content, at the start of data into the document's root; offset is
// data's position in the whole buffer.
bool ParseNode(XmlDocument& document, const uint8_t* data, uint32_t size, uint32_t offset);

// Depth-first search from start along its siblings and their descendants. A node matches by
// name (case-insensitive, same length; an empty name matches nothing) or, when typeTest is set,
// by type. With a collector every match is appended and null is returned; without one the
// first match is returned.
XmlNode* FindNode(XmlNode* start, std::string_view name, XmlNodeType type, NodeList* collector,
                  bool typeTest);

// Every node of the given type from start on.
NodeList FindAllByType(XmlNode* start, XmlNodeType type);

// Every node named name and every Open node of the document; empty when name is empty.
NodeList FindAllByName(const XmlDocument& document, std::string_view name);

// The first node named name from start on (type not looked at).
inline XmlNode* FindFirstByName(XmlNode* start, std::string_view name) {
  return FindNode(start, name, XmlNodeType::Open, nullptr, false);
}

// ASCII case-insensitive equality with the same length (inline: most searches fail on the
// length).
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    const uint8_t u = uint8_t(c);
    return uint8_t(u - 'A') < 26 ? uint8_t(u + 32) : u;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace prtc::jabber
