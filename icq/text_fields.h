#pragma once
// Helpers the ICQ handlers share to record texts: a scope that registers an enclosing length
// and restores the enclosing field when it ends, text adding with the request's defaults, and
// screen names.
#include <cstdint>
#include <string>

#include "frame/wire_reader.h"
#include "im/analysis_request.h"

namespace prtc::icq {

// Registers the length at `position` (integer, enclosed by the current field) and makes it
// current; the field that enclosed it is current again when the scope ends.
class LengthScope {
 public:
  LengthScope(AnalysisRequest& request, const uint8_t* position, uint32_t width, bool littleEndian = false)
      : m_request(request), m_outer(request.currentLengthField) {
    request.currentLengthField = AddLengthField(request, nullptr, position, 0, width, littleEndian);
  }
  ~LengthScope() { m_request.currentLengthField = m_outer; }
  LengthScope(const LengthScope&) = delete;
  LengthScope& operator=(const LengthScope&) = delete;

 private:
  AnalysisRequest& m_request;
  LengthField* m_outer;
};

// Adds a text with every setting taken from the request's defaults; -1 when it is empty.
inline int32_t AddText(AnalysisRequest& request, const uint8_t* data, uint32_t size, const char* name) {
  return AddTextField(request, data, size, name, kDefaultContentType, kDefaultMessageFormat,
                      kDefaultCharset, kDefaultEncodingFlags);
}

// Index of the field added last (for SetFieldCharset / SetFieldMessageFormat).
inline uint32_t LastFieldIndex(const AnalysisRequest& request) {
  return request.textFields.empty() ? 0 : uint32_t(request.textFields.size() - 1);
}

inline std::string ToText(const uint8_t* data, uint32_t size) {
  return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
}

// A screen name: 1-byte length and that many bytes. Fails when the name does not fit.
inline bool ReadScreenName(WireReader& reader, std::string& name) {
  WireBlock block;
  if (!reader.ReadLengthPrefixed(1, block)) return false;
  if (block.value != nullptr) {
    name.assign(reinterpret_cast<const char*>(block.value), block.length);
  } else {
    name.clear();
  }
  return true;
}

// Text of `data` up to its first zero byte.
inline std::string CutAtZero(const uint8_t* data, uint32_t size) {
  uint32_t n = 0;
  while (n < size && data[n] != 0) ++n;
  return ToText(data, n);
}

}  // namespace prtc::icq
