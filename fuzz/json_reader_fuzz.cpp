// The JSON reader on arbitrary bytes. The first byte picks the entry point (plain JSON, JSONP,
// percent-encoded form value). Checks: every key and value of the tree lies inside the input,
// the scalar walk visits each scalar once and ends, and the identity texts render.
#include <cstdlib>
#include <string>

#include "icq/json_reader.h"
#include "icq/web_api.h"

namespace {

using prtc::icq::JsonNode;

void Inside(const uint8_t* p, uint32_t n, const uint8_t* base, size_t size) {
  if (p == nullptr) {
    if (n != 0) std::abort();
    return;
  }
  if (p < base || p + n > base + size) std::abort();
}

// Checks the views of the tree below `node`; returns the number of scalar nodes.
size_t Check(const JsonNode& node, const uint8_t* base, size_t size, uint32_t depth) {
  if (depth > prtc::icq::kMaxJsonDepth + 2) std::abort();
  Inside(node.keyStart, node.keyLength, base, size);
  Inside(node.valueStart, node.valueLength, base, size);
  (void)prtc::icq::RenderTemplate(node);
  size_t scalars = 0;
  for (const JsonNode& child : node.children) {
    if (child.type == prtc::icq::kJsonScalar) ++scalars;
    scalars += Check(child, base, size, depth + 1);
  }
  return scalars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace prtc::icq;
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 3;
  const uint8_t* text = data + 1;
  const uint32_t length = uint32_t(size - 1);
  JsonDocument document;
  const bool parsed = mode == 0   ? ParseJson(document, text, length)
                      : mode == 1 ? ParseJsonp(document, text, length)
                                  : ParseFormValue(document, text, length);
  if (!parsed) {
    if (!document.root.children.empty()) std::abort();
    return 0;
  }
  Inside(document.callbackName.data, document.callbackName.length, text, length);
  const size_t scalars = Check(document.root, text, length, 0);
  size_t walked = 0;
  const JsonNode* node = nullptr;
  std::string path;
  while (NextScalar(document, node, &path)) {
    if (++walked > scalars || node == nullptr || node->type != kJsonScalar) std::abort();
    if (path.compare(0, 2, "!/") != 0) std::abort();
  }
  if (walked != scalars) std::abort();
  (void)FindByPath(&document.root, "user/aimId");
  return 0;
}
