// The XML tree builder on arbitrary bytes: every position it records lies inside the input and
// names the bytes it claims to (texts and values with their references decoded, a CDATA
// section's text as written), and the searches run over whatever tree comes out.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "im/xml_text.h"
#include "jabber/xml_parser.h"

namespace {

using prtc::jabber::XmlNode;
using prtc::jabber::XmlNodeType;

// The bytes at [offset, offset + length) as the parser reports them.
std::string Reported(const uint8_t* data, uint32_t offset, uint32_t length, bool literal) {
  const std::string_view raw(reinterpret_cast<const char*>(data) + offset, length);
  std::string out;
  if (literal) {
    out.assign(raw);
  } else {
    prtc::DecodeXmlReferences(raw, out);
  }
  return out;
}

void Check(const XmlNode* node, const uint8_t* data, size_t size, int depth) {
  if (depth > int(prtc::jabber::kMaxXmlDepth) + 2) std::abort();
  for (; node != nullptr; node = node->next) {
    if (size_t(node->offset) + node->consumed > size) std::abort();
    if (node->type == XmlNodeType::Text &&
        node->text != Reported(data, node->offset, node->consumed, node->literal)) {
      std::abort();
    }
    for (const auto& attribute : node->attributes) {
      if (size_t(attribute.valueOffset) + attribute.valueLength > size) std::abort();
      if (attribute.value != Reported(data, attribute.valueOffset, attribute.valueLength, false)) {
        std::abort();
      }
    }
    Check(node->firstChild, data, size, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFu) return 0;
  prtc::jabber::XmlDocument document;
  const bool ok = prtc::jabber::ParseDocument(document, data, uint32_t(size));
  if (!ok && document.root) std::abort();
  if (document.status == prtc::jabber::kXmlIncomplete && document.root) std::abort();
  Check(document.root, data, size, 0);
  prtc::jabber::FindAllByName(document, "message");
  prtc::jabber::FindAllByType(document.root, XmlNodeType::Text);
  return 0;
}
