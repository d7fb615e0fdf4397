#include "jabber/detection.h"

#include <string>
#include <string_view>

#include "frame/diagnostics.h"
#include "jabber/xml_parser.h"
#include "prtc/prtc.h"

namespace prtc::jabber {

namespace {

// Stream-header attributes that a header carries; a recognised header shows this many.
constexpr int kHeaderAttributeBudget = 4;

uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

std::string LowerCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(Lower(uint8_t(c)));
  return out;
}

bool WindowContains(const uint8_t* data, uint32_t window, std::string_view text) {
  if (window < text.size()) return false;
  for (uint32_t start = 0; start + text.size() <= window; ++start) {
    size_t i = 0;
    while (i < text.size() && Lower(data[start + i]) == uint8_t(text[i])) ++i;
    if (i == text.size()) return true;
  }
  return false;
}

bool CountsAsHeaderAttribute(const std::string& name, const std::string& value) {
  if (name == "to" || name == "from" || name == "xml:lang") return !value.empty();
  if (name == "xmlns") return value == "jabber:client" || value == "jabber:server";
  if (name == "xmlns:stream" || name == "version") return value.find('.') != std::string::npos;
  return false;
}

void AdjustBelow100(int32_t& prognosis, int32_t amount) {
  if (prognosis < 100) prognosis += amount;
}

void LowerAbove0(int32_t& prognosis, int32_t amount) {
  if (prognosis > 0) prognosis -= amount;
}

}  // namespace

bool QuickTest(const uint8_t* data, uint32_t size) {
  const uint32_t window = size < kQuickTestWindow ? size : kQuickTestWindow;
  return WindowContains(data, window, "stream:stream") &&
         WindowContains(data, window, "xmlns:stream") && WindowContains(data, window, "version");
}

int32_t DetectJabberStream(DetectionState state, const uint8_t* data, uint32_t size) {
  if (!QuickTest(data, size)) {
    if (!state.leftProcessMode) {
      if (!state.detectedOnce) LowerAbove0(state.prognosis, 5);
      return prtc_dcNeedMoreData;
    }
  }
  PRTC_LOG(LogChannel::Jabber, "Protocol Like Jabber. Detecting...\r\n");

  XmlDocument document;
  if (!ParseDocument(document, data, size)) {
    LowerAbove0(state.prognosis, 5);
    return prtc_dcNeedMoreData;
  }
  AdjustBelow100(state.prognosis, 5);
  if (!document.root) return prtc_dcNeedMoreData;

  XmlNode* candidate = document.root.get();
  if (!candidate->name.empty() && LowerCopy(candidate->name) == "?xml") {
    candidate = candidate->firstChild.get();
  }
  NodeList opens =
      FindAllByType(candidate != nullptr ? candidate : document.root.get(), XmlNodeType::Open);
  if (!opens.empty()) candidate = opens.front();
  if (candidate == nullptr || candidate->name.empty()) return prtc_dcNeedMoreData;

  bool recognised = false;
  if (LowerCopy(candidate->name) == "stream:stream" && !candidate->attributes.empty()) {
    AdjustBelow100(state.prognosis, 20);
    int budget = kHeaderAttributeBudget;
    for (const XmlAttribute& attribute : candidate->attributes) {
      if (budget == 0) break;
      if (CountsAsHeaderAttribute(LowerCopy(attribute.name), LowerCopy(attribute.value))) --budget;
    }
    recognised = budget == 0;
  }
  if (!recognised && !state.leftProcessMode) return prtc_dcNeedMoreData;

  state.prognosis = 100;
  state.detectedOnce = true;
  PRTC_LOG(LogChannel::Jabber, "Jabber Protocol Detected!\r\n");
  return prtc_dcProtocolDetected;
}

}  // namespace prtc::jabber
