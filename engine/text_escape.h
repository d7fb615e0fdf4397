// Escaping of captured and delivered bytes for the two report formats.
#pragma once

#include <string>
#include <string_view>

namespace prtc::replay {

// A JSON string literal with quotes. Valid UTF-8 passes through; control characters and bytes
// that are not part of valid UTF-8 become \u00XX (the byte's value).
std::string JsonString(std::string_view bytes);

// A quoted string for the readable report: printable ASCII and valid UTF-8 as they are, CR, LF
// and TAB as \r \n \t, other bytes as \xNN; longer texts are cut at maxBytes with "...".
std::string QuotedText(std::string_view bytes, size_t maxBytes = 200);

}  // namespace prtc::replay
