// UTF-16 <-> UTF-8 conversions.
//
// Well-formed input converts exactly as the Windows conversions with code page
// 65001 and no flags do. Ill-formed input is handled deterministically:
//  - UTF-16 -> UTF-8: a high surrogate followed by a low surrogate is one code
//    point (four bytes); every other surrogate unit (a high one not followed by
//    a low one, a lone low one) becomes U+FFFD (EF BF BD), and the unit after
//    an unpaired high surrogate is converted by itself.
//  - UTF-8 -> UTF-16: each maximal subpart of an ill-formed sequence becomes
//    one U+FFFD: a byte that cannot start a sequence (80..C1, F5..FF) is one
//    subpart; a valid start byte followed by valid continuation bytes that stop
//    short of a complete sequence (cut off, or followed by a byte that does not
//    fit there) is one subpart, and conversion resumes at the byte that did not
//    fit. Overlong forms, encoded surrogates (ED A0..BF) and code points above
//    U+10FFFF are thereby replaced too, since their second byte does not fit.
//
// Counted input is converted over exactly the given length: a zero unit or
// byte inside it is converted like any other, and nothing is appended to the
// result (callers add terminators as they need). A null pointer gives an empty
// result. Byte-string forms take byteCount / 2 units; an odd trailing byte is
// ignored. Byte-string results hold two bytes per UTF-16 unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace prtc::platform {

// Code units in host byte order.
std::string Utf16ToUtf8(const uint16_t* units, size_t count);
// Up to (not including) the first zero unit.
std::string Utf16ZToUtf8(const uint16_t* zeroTerminated);
std::string Utf16LeBytesToUtf8(const uint8_t* bytes, size_t byteCount);
std::string Utf16BeBytesToUtf8(const uint8_t* bytes, size_t byteCount);
// Into `out`, reusing its storage (no allocation once it has held a text that long).
void Utf16LeBytesToUtf8(const uint8_t* bytes, size_t byteCount, std::string& out);
// Into `out`, which has room for Utf8Bound(byteCount) bytes; returns the bytes written.
size_t Utf16LeBytesToUtf8(const uint8_t* bytes, size_t byteCount, char* out);
size_t Utf16BeBytesToUtf8(const uint8_t* bytes, size_t byteCount, char* out);
// The most UTF-8 bytes `byteCount` bytes of UTF-16 give.
constexpr size_t Utf8Bound(size_t byteCount) { return byteCount / 2 * 3; }

// One code point (at most U+10FFFF) as UTF-8 into `out` (room for 4); returns the bytes written.
size_t CodePointToUtf8(uint32_t codePoint, char* out);

std::u16string Utf8ToUtf16(const char* text, size_t length);
std::string Utf8ToUtf16LeBytes(const char* text, size_t length);
std::string Utf8ToUtf16BeBytes(const char* text, size_t length);

}  // namespace prtc::platform
