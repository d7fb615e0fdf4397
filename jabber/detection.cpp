#include "jabber/detection.h"

#include <string_view>

#include "frame/diagnostics.h"
#include "jabber/xml_parser.h"
#include "prtc/prtc.h"

namespace prtc::jabber {

namespace {

// Stream-header attributes that a header carries; a recognised header shows this many.
constexpr int kHeaderAttributeBudget = 4;

uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

bool WindowContains(const uint8_t* data, uint32_t window, std::string_view text) {
  if (window < text.size()) return false;
  for (uint32_t start = 0; start + text.size() <= window; ++start) {
    size_t i = 0;
    while (i < text.size() && Lower(data[start + i]) == uint8_t(text[i])) ++i;
    if (i == text.size()) return true;
  }
  return false;
}

// Names and values in any case, compared in place.
bool CountsAsHeaderAttribute(std::string_view name, std::string_view value) {
  if (EqualsNoCase(name, "to") || EqualsNoCase(name, "from") || EqualsNoCase(name, "xml:lang")) {
    return !value.empty();
  }
  if (EqualsNoCase(name, "xmlns")) {
    return EqualsNoCase(value, "jabber:client") || EqualsNoCase(value, "jabber:server");
  }
  if (EqualsNoCase(name, "xmlns:stream") || EqualsNoCase(name, "version")) {
    return value.find('.') != std::string_view::npos;
  }
  return false;
}

void AdjustBelow100(int32_t& prognosis, int32_t amount) {
  if (prognosis < 100) prognosis += amount;
}

void LowerAbove0(int32_t& prognosis, int32_t amount) {
  if (prognosis > 0) prognosis -= amount;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when `text` is a prefix of `whole` (ASCII letters in any case).
bool IsPrefixNoCase(std::string_view text, std::string_view whole) {
  if (text.size() > whole.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Lower(uint8_t(text[i])) != uint8_t(whole[i])) return false;
  }
  return true;
}

}  // namespace

HeaderScan ScanStreamHeader(std::string_view bytes, size_t* end) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < bytes.size() && IsXmlSpace(bytes[i])) ++i;
  };
  skipSpace();
  if (i == bytes.size()) return HeaderScan::kPrefix;
  if (IsPrefixNoCase(bytes.substr(i, 5), "<?xml")) {
    if (bytes.size() - i < 5) return HeaderScan::kPrefix;
    const size_t declarationEnd = bytes.find("?>", i + 5);
    if (declarationEnd == std::string_view::npos) return HeaderScan::kPrefix;
    i = declarationEnd + 2;
    skipSpace();
    if (i == bytes.size()) return HeaderScan::kPrefix;
  }
  if (bytes[i] != '<') return HeaderScan::kOther;
  size_t nameEnd = i + 1;
  while (nameEnd < bytes.size() && !IsXmlSpace(bytes[nameEnd]) && bytes[nameEnd] != '>' &&
         bytes[nameEnd] != '/') {
    ++nameEnd;
  }
  const std::string_view name = bytes.substr(i + 1, nameEnd - i - 1);
  if (nameEnd == bytes.size()) {
    return IsPrefixNoCase(name, "stream:stream") ? HeaderScan::kPrefix : HeaderScan::kOther;
  }
  if (name.size() != 13 || !IsPrefixNoCase(name, "stream:stream")) return HeaderScan::kOther;
  // The start tag ends at the first ">" outside a quoted attribute value.
  char quote = 0;
  for (size_t j = nameEnd; j < bytes.size(); ++j) {
    const char c = bytes[j];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      *end = j + 1;
      return HeaderScan::kComplete;
    }
  }
  return HeaderScan::kPrefix;
}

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

  XmlNode* candidate = document.root;
  if (EqualsNoCase(candidate->name, "?xml")) {
    candidate = candidate->firstChild;
  }
  NodeList opens =
      FindAllByType(candidate != nullptr ? candidate : document.root, XmlNodeType::Open);
  if (!opens.empty()) candidate = opens.front();
  if (candidate == nullptr || candidate->name.empty()) return prtc_dcNeedMoreData;

  bool recognised = false;
  if (EqualsNoCase(candidate->name, "stream:stream") && !candidate->attributes.empty()) {
    AdjustBelow100(state.prognosis, 20);
    int budget = kHeaderAttributeBudget;
    for (const XmlAttribute& attribute : candidate->attributes) {
      if (budget == 0) break;
      if (CountsAsHeaderAttribute(attribute.name, attribute.value)) --budget;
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
