#include "im/charset_table.h"

namespace prtc {

uint32_t CharsetTable::GetCodePage(const char* name, size_t length) {
  (void)name;
  (void)length;
  return kFallbackCodePage;
}
size_t CharsetTable::Size() { return 0; }
void CharsetTable::FillLocked() {}
void ToLowerInPlace(std::string& text) { (void)text; }
std::string Utf16BeToUtf8(const uint8_t*, size_t) { return {}; }
std::string Utf16LeToUtf8(const uint8_t*, size_t) { return {}; }
uint8_t* Utf16LeToUtf8Array(const uint8_t*, size_t, uint32_t* length, uint8_t*) {
  *length = 0;
  return nullptr;
}
std::u16string Utf8ToUtf16(std::string_view) { return {}; }
uint8_t* Utf8ToUtf16Le(std::string_view, uint32_t* length) {
  *length = 0;
  return nullptr;
}
uint8_t* Utf8ToUtf16Be(std::string_view, uint32_t* length) {
  *length = 0;
  return nullptr;
}
std::string Utf8ToUtf16LeBytes(std::string_view) { return {}; }
std::string Utf8ToUtf16BeBytes(std::string_view) { return {}; }

}  // namespace prtc
