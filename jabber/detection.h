#pragma once
// Recognition of an XMPP stream from its stream header: a quick search for the header's texts
// in the first bytes, a parse, and a count of typical stream-header attributes.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace prtc::jabber {

// Bytes of a chunk that the quick test looks at.
inline constexpr uint32_t kQuickTestWindow = 1024;

// The detection state of one connection (fields of the connection).
struct DetectionState {
  int32_t& prognosis;
  bool leftProcessMode;
  bool& detectedOnce;
};

// True when "stream:stream", "xmlns:stream" and "version" all occur (any case) in the first
// kQuickTestWindow bytes.
bool QuickTest(const uint8_t* data, uint32_t size);

// How the bytes stand to a stream's beginning: white space, an XML declaration and a
// `stream:stream` start tag. kPrefix: they may still become one (cut short; neither a sign for
// nor against Jabber). kComplete: the start tag ends at `*end`. kOther: they are something else.
enum class HeaderScan { kPrefix, kComplete, kOther };
HeaderScan ScanStreamHeader(std::string_view bytes, size_t* end);

// One detection call on a chunk (data present, prognosis above 0): a prtc_dc* result.
int32_t DetectJabberStream(DetectionState state, const uint8_t* data, uint32_t size);

}  // namespace prtc::jabber
