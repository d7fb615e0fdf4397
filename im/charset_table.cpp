#include "im/charset_table.h"

#include <cctype>
#include <cstring>
#include <iterator>

#include "frame/allocator.h"
#include "platform/utf.h"

namespace prtc {
namespace {

struct CharsetPair {
  const char* name;
  uint32_t number;
};

// Inserted in this order; a name already present keeps its first number ("euc-jp" and
// "iso-2022-jp" appear twice).
constexpr CharsetPair kCharsetPairs[] = {
    {"", 28591},
    {"utf-8", 1},
    {"utf8", 1},
    {"unicode-1-1", 1},
    {"unicode-2-0", 2},
    {"ibm437", 437},
    {"ibm500", 500},
    {"asmo-708", 708},
    {"dos-720", 720},
    {"ibm737", 737},
    {"ibm775", 775},
    {"ibm850", 850},
    {"ibm852", 852},
    {"ibm855", 855},
    {"ibm857", 857},
    {"ibm00858", 858},
    {"ibm860", 860},
    {"ibm861", 861},
    {"dos-862", 862},
    {"ibm863", 863},
    {"ibm864", 864},
    {"ibm865", 865},
    {"cp866", 866},
    {"ibm869", 869},
    {"ibm870", 870},
    {"windows-874", 874},
    {"cp875", 875},
    {"shift_jis", 932},
    {"gb2312", 936},
    {"ks_c_5601-1987", 949},
    {"big5", 950},
    {"ibm1026", 1026},
    {"ibm01047", 1047},
    {"ibm01140", 1140},
    {"ibm01141", 1141},
    {"ibm01142", 1142},
    {"ibm01143", 1143},
    {"ibm01144", 1144},
    {"ibm01145", 1145},
    {"ibm01146", 1146},
    {"ibm01147", 1147},
    {"ibm01148", 1148},
    {"ibm01149", 1149},
    {"windows-1250", 1250},
    {"windows-1251", 1251},
    {"windows-1252", 1252},
    {"windows-1253", 1253},
    {"windows-1254", 1254},
    {"windows-1255", 1255},
    {"windows-1256", 1256},
    {"windows-1257", 1257},
    {"windows-1258", 1258},
    {"us-ascii", 20127},
    {"ibm273", 20273},
    {"ibm277", 20277},
    {"ibm278", 20278},
    {"ibm280", 20280},
    {"ibm284", 20284},
    {"ibm285", 20285},
    {"ibm290", 20290},
    {"ibm297", 20297},
    {"ibm420", 20420},
    {"ibm423", 20423},
    {"ibm424", 20424},
    {"ibm-thai", 20838},
    {"koi8-r", 20866},
    {"ibm871", 20871},
    {"ibm880", 20880},
    {"ibm905", 20905},
    {"ibm00924", 20924},
    {"euc-jp", 20932},
    {"cp1025", 21025},
    {"koi8-u", 21866},
    {"iso-8859-1", 28591},
    {"iso-8859-2", 28592},
    {"iso-8859-3", 28593},
    {"iso-8859-4", 28594},
    {"iso-8859-5", 28595},
    {"iso-8859-6", 28596},
    {"iso-8859-7", 28597},
    {"iso-8859-8", 28598},
    {"iso-8859-9", 28599},
    {"iso-8859-13", 28603},
    {"iso-8859-15", 28605},
    {"iso-8859-8-i", 38598},
    {"iso-2022-jp", 50220},
    {"csiso2022jp", 50221},
    {"iso-2022-jp", 50222},
    {"iso-2022-kr", 50225},
    {"iso-2022-cn", 50227},
    {"iso-2022-cn-ext", 50229},
    {"euc-jp", 51932},
    {"euc-cn", 51936},
    {"euc-kr", 51949},
    {"hz-gb-2312", 52936},
    {"gb18030", 54936},
};
static_assert(std::size(kCharsetPairs) == 96);

// A new AllocateArray buffer holding `bytes` and two zero bytes.
uint8_t* ToArray(const std::string& bytes, uint32_t* length) {
  uint8_t* array = AllocateArray(bytes.size() + 2);
  std::memcpy(array, bytes.data(), bytes.size());
  array[bytes.size()] = 0;
  array[bytes.size() + 1] = 0;
  if (length != nullptr) *length = static_cast<uint32_t>(bytes.size());
  return array;
}

}  // namespace

uint32_t CharsetTable::GetCodePage(const char* name, size_t length) {
  if (name == nullptr || length == 0) return kFallbackCodePage;
  std::string key(name, length);
  ToLowerInPlace(key);
  platform::LockGuard guard(m_lock);
  if (m_entries.empty()) FillLocked();
  const auto found = m_entries.find(key);
  return found != m_entries.end() ? found->second : kFallbackCodePage;
}

size_t CharsetTable::Size() {
  platform::LockGuard guard(m_lock);
  return m_entries.size();
}

void CharsetTable::FillLocked() {
  for (const CharsetPair& pair : kCharsetPairs) m_entries.emplace(pair.name, pair.number);
}

void ToLowerInPlace(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string Utf16BeToUtf8(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr) return {};
  return platform::Utf16BeBytesToUtf8(bytes, size);
}

std::string Utf16LeToUtf8(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr || count == 0) return {};
  return platform::Utf16LeBytesToUtf8(bytes, count * 2);
}

uint8_t* Utf16LeToUtf8Array(const uint8_t* bytes, size_t count, uint32_t* length, uint8_t* release) {
  const std::string text = Utf16LeToUtf8(bytes, count);
  uint8_t* array = ToArray(text, length);
  ReleaseArray(release);
  return array;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  return platform::Utf8ToUtf16(text.data(), text.size());
}

uint8_t* Utf8ToUtf16Le(std::string_view text, uint32_t* length) {
  return ToArray(Utf8ToUtf16LeBytes(text), length);
}

uint8_t* Utf8ToUtf16Be(std::string_view text, uint32_t* length) {
  return ToArray(Utf8ToUtf16BeBytes(text), length);
}

std::string Utf8ToUtf16LeBytes(std::string_view text) {
  return platform::Utf8ToUtf16LeBytes(text.data(), text.size());
}

std::string Utf8ToUtf16BeBytes(std::string_view text) {
  return platform::Utf8ToUtf16BeBytes(text.data(), text.size());
}

}  // namespace prtc
