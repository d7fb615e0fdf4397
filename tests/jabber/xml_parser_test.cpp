// The tolerant XML tree builder: tree shapes, positions, incomplete and non-XML buffers.
#include "jabber/xml_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "jabber/markup_scanner.h"

namespace prtc::jabber {
namespace {

using T = XmlNodeType;

// The tree views its bytes, so the parsed copy stays with it.
struct Parsed {
  explicit Parsed(const std::string& xml) : text(xml) {
    ok = ParseDocument(doc, reinterpret_cast<const uint8_t*>(text.data()),
                       static_cast<uint32_t>(text.size()));
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  std::string text;
  XmlDocument doc;
  bool ok = false;
};

Parsed Parse(const std::string& text) { return Parsed(text); }

// Compact rendering of a tree: type letter, name, text, children in brackets.
std::string Shape(const XmlNode* node) {
  static const char* kLetters = "OECTXD";  // Open EmptyElement ClosingTag Text Element CData
  std::string out;
  for (; node != nullptr; node = node->next) {
    if (!out.empty()) out += ' ';
    out += kLetters[static_cast<int>(node->type)];
    out += node->type == T::Text ? "'" + std::string(node->text) + "'" : std::string(node->name);
    if (node->firstChild) out += "[" + Shape(node->firstChild) + "]";
  }
  return out;
}

TEST(XmlParser, MessageElementWithPositions) {
  const std::string xml = "<message to='a'><body>hi</body></message>";
  Parsed p = Parse(xml);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.doc.status, kXmlParsed);
  EXPECT_EQ(Shape(p.doc.root), "Xmessage[Xbody[T'hi' C/body] C/message]");
  const XmlNode& message = *p.doc.root;
  EXPECT_EQ(message.parentName, "Root");
  EXPECT_EQ(message.tagLength, 16u);
  EXPECT_EQ(message.consumed, xml.size());
  ASSERT_EQ(message.attributes.size(), 1u);
  EXPECT_EQ(message.attributes[0].name, "to");
  EXPECT_EQ(message.attributes[0].value, "a");
  EXPECT_EQ(message.attributes[0].valueOffset, 13u);
  EXPECT_EQ(message.attributes[0].valueLength, 1u);
  const XmlNode& body = *message.firstChild;
  EXPECT_EQ(body.offset, 16u);
  EXPECT_EQ(body.parentName, "message");
  const XmlNode& hi = *body.firstChild;
  EXPECT_EQ(hi.offset, 22u);
  EXPECT_EQ(hi.consumed, 2u);
  EXPECT_EQ(hi.tagLength, 0u);
  EXPECT_EQ(hi.parentName, "body");
  EXPECT_EQ(xml.substr(hi.offset, hi.consumed), "hi");
}

TEST(XmlParser, DocumentOutcomes) {
  struct Case {
    const char* xml;
    bool ok;
    int32_t status;
    const char* shape;
  };
  const Case cases[] = {
      {"<a", true, kXmlIncomplete, ""},
      {"<a><b", true, kXmlIncomplete, ""},
      {"<a>b>", true, kXmlIncomplete, ""},
      {"<a>>>", false, kXmlNotXml, ""},
      {"<<a>", true, kXmlIncomplete, ""},
      {"<<<a>", false, kXmlNotXml, ""},
      {"<a>hi", false, kXmlNotXml, ""},
      {"<stream:stream>", false, kXmlNotXml, ""},
      {"</stream:stream>", false, kXmlNotXml, ""},
      {"<>", false, kXmlNotXml, ""},
      {"< >", false, kXmlNotXml, ""},
      {"", false, kXmlNotXml, ""},
      {"<?xml version='1.0'?><stream:stream><a/>", true, kXmlParsed, "O?xml[Ostream:stream[Ea/]]"},
      {"<presence/><message><body>hel", true, kXmlParsed, "Epresence/"},
      {"hello<a/>", true, kXmlParsed, "T'hello' Ea/"},
      {"plain text", true, kXmlParsed, "T'plain text'"},
      {"</x><a/>", true, kXmlParsed, "Ea/"},
      {"<a><b></b></c>", true, kXmlParsed, "Xa[Xb[C/b] C/c]"},
      {"<a></b><c/>", true, kXmlParsed, "Xa[C/b] Ec/"},
      {"<a x='1'/>", true, kXmlParsed, "Ea"},
      {"<a x='1'  / >", true, kXmlParsed, "Ea"},
      {"<a href='http://x/'>t</a>", true, kXmlParsed, "Xa[T't' C/a]"},
      {"<!-- note --><a/>", false, kXmlNotXml, ""},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.xml);
    EXPECT_EQ(p.ok, c.ok) << c.xml;
    EXPECT_EQ(p.doc.status, c.status) << c.xml;
    EXPECT_EQ(Shape(p.doc.root), c.shape) << c.xml;
  }
}

TEST(XmlParser, AttributeForms) {
  {
    // Quoted with padding, unquoted, and the "/" of a single tag as an attribute without value.
    const std::string xml = "<a b = ' c ' d=e f=\"g h\" i/>";
    Parsed p = Parse(xml);
    ASSERT_TRUE(p.ok);
    const auto& attrs = p.doc.root->attributes;
    ASSERT_EQ(attrs.size(), 4u);
    EXPECT_EQ(attrs[0].name, "b");
    EXPECT_EQ(attrs[0].value, "c");
    EXPECT_EQ(attrs[0].valueOffset, xml.find('c'));
    EXPECT_EQ(attrs[1].name, "d");
    EXPECT_EQ(attrs[1].value, "e");
    EXPECT_EQ(attrs[2].name, "f");
    EXPECT_EQ(attrs[2].value, "g h");
    EXPECT_EQ(attrs[2].valueLength, 3u);
    EXPECT_EQ(attrs[3].name, "i/");
    EXPECT_TRUE(attrs[3].value.empty());
  }
  {
    Parsed p = Parse("<a x='1'/>");
    const auto& attrs = p.doc.root->attributes;
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0].value, "1");
    EXPECT_EQ(attrs[1].name, "/");
  }
  {
    // An unterminated quote runs to the next whitespace; "=" with nothing behind ends the scan.
    Parsed p = Parse("<a x='abc y=1 z=></a>");
    ASSERT_TRUE(p.ok);
    const auto& attrs = p.doc.root->attributes;
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs[0].value, "abc");
    EXPECT_EQ(attrs[1].name, "y");
    EXPECT_EQ(attrs[1].value, "1");
    EXPECT_EQ(attrs[2].name, "z");
    EXPECT_TRUE(attrs[2].value.empty());
  }
  {
    // Offsets are absolute: the second top-level node's attribute points into the whole buffer.
    const std::string xml = "<p/><q k='vv'/>";
    Parsed p = Parse(xml);
    const XmlNode& q = *p.doc.root->next;
    EXPECT_EQ(q.offset, 4u);
    EXPECT_EQ(q.attributes[0].valueOffset, xml.find("vv"));
  }
}

TEST(XmlParser, CDataSections) {
  {
    Parsed p = Parse("<![CDATA[x]]>");
    ASSERT_TRUE(p.ok);
    const XmlNode& cdata = *p.doc.root;
    EXPECT_EQ(cdata.type, T::CData);
    EXPECT_EQ(cdata.name, "CDATA");
    EXPECT_EQ(cdata.text, "![CDATA[x]]");
    ASSERT_TRUE(cdata.firstChild);
    EXPECT_EQ(cdata.firstChild->type, T::Text);
    EXPECT_EQ(cdata.firstChild->text, "x");
    EXPECT_EQ(cdata.firstChild->offset, 9u);
    EXPECT_EQ(cdata.firstChild->parentName, "CDATA");
  }
  {
    // Whitespace after "<": the text still points at the byte after "![CDATA[".
    const std::string xml = "<body>< ![cdata[xyz]]></body>";
    Parsed p = Parse(xml);
    ASSERT_TRUE(p.ok);
    const XmlNode& cdata = *p.doc.root->firstChild;
    ASSERT_EQ(cdata.type, T::CData);
    EXPECT_EQ(cdata.firstChild->offset, xml.find("xyz"));
  }
  {
    // Not a section: the name token ends at the space; an element without end tag stays Open.
    Parsed p = Parse("<![CDATA[x y]]>");
    ASSERT_FALSE(p.ok);
  }
  {
    // An empty section fails: its parent stays Open.
    Parsed p = Parse("<b><![CDATA[]]></b>");
    EXPECT_FALSE(p.ok);
  }
}

TEST(XmlParser, LiteralGreaterThanMakesTheBufferIncomplete) {
  Parsed p = Parse("<message><body>a > b</body></message>");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.doc.status, kXmlIncomplete);
  EXPECT_FALSE(p.doc.root);
}

TEST(XmlParser, NestingDepthBound) {
  auto nested = [](uint32_t levels) {
    std::string xml;
    for (uint32_t i = 0; i < levels; ++i) xml += "<e>";
    xml += "t";
    for (uint32_t i = 0; i < levels; ++i) xml += "</e>";
    return xml;
  };
  Parsed fits = Parse(nested(kMaxXmlDepth));
  EXPECT_TRUE(fits.ok);
  EXPECT_EQ(fits.doc.status, kXmlParsed);
  Parsed deep = Parse(nested(kMaxXmlDepth + 1));
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.doc.status, kXmlNotXml);
  EXPECT_FALSE(deep.doc.root);
  // Far deeper input (a stack-overflow attempt) ends the same way.
  Parsed hostile = Parse("<?xml?>" + nested(200000));
  EXPECT_FALSE(hostile.ok);
}

TEST(XmlParser, LongSiblingChainsAreReleasedWithoutRecursion) {
  std::string xml;
  for (int i = 0; i < 100000; ++i) xml += "<a/>";
  Parsed p = Parse(xml);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(FindAllByType(p.doc.root, T::EmptyElement).size(), 100000u);
}

TEST(XmlParser, SearchOrderAndMatching) {
  Parsed p = Parse("<?xml version='1.0'?><stream:stream to='x'><Message><BODY>a</BODY></Message>"
                   "<presence><body>b</body></presence>");
  ASSERT_TRUE(p.ok);
  XmlNode* root = p.doc.root;
  // FindAllByName: every node of that name (any case) and every Open node, in document order.
  NodeList bodies = FindAllByName(p.doc, "body");
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0]->name, "?xml");
  EXPECT_EQ(bodies[1]->name, "stream:stream");
  EXPECT_EQ(bodies[2]->name, "BODY");
  EXPECT_EQ(bodies[3]->name, "body");
  EXPECT_TRUE(FindAllByName(p.doc, "").empty());
  // First node by name, each node before its children.
  EXPECT_EQ(FindFirstByName(root, "message")->name, "Message");
  EXPECT_EQ(FindFirstByName(root, "messag"), nullptr);
  NodeList texts = FindAllByType(root, T::Text);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]->text, "a");
  EXPECT_EQ(texts[1]->text, "b");
  // From a node: its following siblings are covered too.
  XmlNode* message = FindFirstByName(root, "message");
  EXPECT_EQ(FindAllByType(message, T::ClosingTag).size(), 4u);
}

TEST(XmlParser, ParseNodeUsesTheGivenOffset) {
  const std::string xml = "<body>hi</body>";
  XmlDocument document;
  ASSERT_TRUE(ParseNode(document, reinterpret_cast<const uint8_t*>(xml.data()), uint32_t(xml.size()), 100));
  const XmlNode& node = *document.root;
  EXPECT_EQ(node.type, T::Element);
  EXPECT_EQ(node.offset, 100u);
  EXPECT_EQ(node.firstChild->offset, 106u);
  EXPECT_FALSE(ParseNode(document, nullptr, 0, 0));
}

// Everything a tree records, in document order.
std::string Everything(const XmlNode* node) {
  std::string out;
  for (; node != nullptr; node = node->next) {
    out += std::to_string(int(node->type)) + "|" + std::string(node->name) + "|" + std::string(node->text) + "|" +
           std::string(node->parentName) + "|" + std::to_string(node->tagLength) + "|" +
           std::to_string(node->consumed) + "|" + std::to_string(node->offset) + "|" +
           std::to_string(node->literal) + "{";
    for (const XmlAttribute& a : node->attributes) {
      out += std::string(a.name) + "=" + std::string(a.value) + "@" + std::to_string(a.valueOffset) + "+" +
             std::to_string(a.valueLength) + a.quote + ";";
    }
    out += "}(" + Everything(node->firstChild) + ")";
  }
  return out;
}

// A stanza's tree built in the pass that frames it is the tree BuildTree builds from the bytes
// the markup scanner frames as that stanza, on streams of tags, texts, quotes, references,
// comments, sections and stray brackets.
TEST(XmlParser, AStanzaTreeBuiltWhileFramingIsTheTreeOfTheScannersStanza) {
  const std::vector<std::string> starts = {"<a>", "<message to='b@x'>", "<b x=\"1\" y='<>'>", "<c/>",
                                           "<d x='1' />", "<e/ >", "<f x=1>", "<g x='1>",
                                           "<h 'x'>", "<i x>", "<stream:stream>", "<ab:Stream/>",
                                           "<j x = 'a' y=\"'\">", "<w x='a' '>"};
  const std::vector<std::string> pieces = {
      "<a>", "</a>", "</b >", "<c/>", "<k x='v&amp;w' z=\"q\"/>", "text", " ", "&lt;", "&#x41;", "'", "\"",
      "<", ">", "<!--c-->", "<![CDATA[x]]>", "<?p?>", "</", "<m x=1/>", "<n x='1>", "< o>", "<p/ >",
      "<q x='a'/ >", "=", "/", "<r '>", "<s x='>'>", "</t x='1'>", "<u x=\"a\"y='b'>"};
  std::mt19937 random(7);
  int built = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string stream = starts[random() % starts.size()];
    const int count = int(random() % 8);
    for (int i = 0; i < count; ++i) stream += pieces[random() % pieces.size()];
    if (random() % 2 == 0) stream += "</a>";
    if (random() % 4 == 0) stream += "<next/>";
    SCOPED_TRACE(stream);
    const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
    XmlDocument fused;
    uint32_t length = 0;
    if (!BuildStanzaTree(fused, data, uint32_t(stream.size()), &length)) {
      EXPECT_EQ(fused.root, nullptr);
      continue;
    }
    ++built;
    MarkupScanner scanner;
    ASSERT_EQ(scanner.Scan(data, uint32_t(stream.size())), MarkupScanner::Result::Unit);
    ASSERT_EQ(scanner.Position(), length);
    ASSERT_EQ(scanner.Kind(), MarkupScanner::Unit::Stanza);
    XmlDocument plain;
    ASSERT_TRUE(BuildTree(plain, data, length));
    ASSERT_EQ(Everything(fused.root), Everything(plain.root));
    EXPECT_EQ(fused.nameInitials, plain.nameInitials);
  }
  EXPECT_GT(built, 2000);
}

}  // namespace
}  // namespace prtc::jabber
