#pragma once
// Character-set names to numbers, and the UTF-16/UTF-8 conversions of the content analysis.
//
// Character-set numbers: 0 ASCII; 1 eight-bit text taken unchanged (UTF-8); 2 UTF-16
// big-endian; 3 eight-bit text of a single-byte code page; 4 UTF-16 little-endian; any other
// value is a Windows code page identifier.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/lock.h"

namespace prtc {

// The code page of a name the table does not know, and of an empty name.
inline constexpr uint32_t kFallbackCodePage = 28591;

// Lower-case character-set name -> number. Filled on its first look-up; guarded by its own
// lock, since one table serves every connection of a plug-in.
class CharsetTable {
 public:
  CharsetTable() = default;
  CharsetTable(const CharsetTable&) = delete;
  CharsetTable& operator=(const CharsetTable&) = delete;

  // `name` need not be zero-terminated; null or length 0 gives kFallbackCodePage.
  uint32_t GetCodePage(const char* name, size_t length);
  // Entries held (0 before the first look-up).
  size_t Size();

 private:
  void FillLocked();

  platform::Lock m_lock{platform::LockRank::kCharsetTable, "charset table"};
  std::map<std::string, uint32_t, std::less<>> m_entries;
};

inline uint32_t GetCodePage(CharsetTable& table, const char* name, size_t length) {
  return table.GetCodePage(name, length);
}

// Every character through tolower (ASCII letters in the default locale).
void ToLowerInPlace(std::string& text);

// `size` / 2 big-endian units (a trailing odd byte is ignored).
std::string Utf16BeToUtf8(const uint8_t* bytes, size_t size);
// `count` little-endian units read from `bytes` (2 * count bytes); null or 0 gives "".
std::string Utf16LeToUtf8(const uint8_t* bytes, size_t count);
// The same into a new AllocateArray buffer followed by two zero bytes; *length receives the
// UTF-8 byte count. When `release` is not null it is released with ReleaseArray afterwards.
uint8_t* Utf16LeToUtf8Array(const uint8_t* bytes, size_t count, uint32_t* length,
                            uint8_t* release = nullptr);

// UTF-8 text over the whole view (callers pass a text up to its zero byte).
std::u16string Utf8ToUtf16(std::string_view text);
// New AllocateArray buffers holding the units as bytes and two zero bytes; *length receives
// the byte length without the terminator.
uint8_t* Utf8ToUtf16Le(std::string_view text, uint32_t* length);
uint8_t* Utf8ToUtf16Be(std::string_view text, uint32_t* length);
// The same as byte strings.
std::string Utf8ToUtf16LeBytes(std::string_view text);
std::string Utf8ToUtf16BeBytes(std::string_view text);

}  // namespace prtc
