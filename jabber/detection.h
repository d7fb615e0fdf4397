#pragma once
// Recognition of an XMPP stream from its stream header: a quick search for the header's texts
// in the first bytes, a parse, and a count of typical stream-header attributes.
#include <cstdint>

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

// One detection call on a chunk (data present, prognosis above 0): a prtc_dc* result.
int32_t DetectJabberStream(DetectionState state, const uint8_t* data, uint32_t size);

}  // namespace prtc::jabber
