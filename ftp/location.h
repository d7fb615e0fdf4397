#pragma once
// The current location of an FTP control connection: the server's host text and the path
// components the client has walked to.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace prtc::ftp {

// Cap on the bytes of a location's components. A location grows only through directory
// changes the server accepts; a walk that would take it beyond the cap is refused (-1).
inline constexpr size_t kMaxLocationBytes = 1024 * 1024;

struct Location {
  std::string host;
  std::vector<std::string> components;
};

// Walks `path` ("/" and "\" both separate; empty parts are skipped). An absolute path (one that
// starts with a separator) starts from the root, also when it names no part ("CWD /"). ".."
// removes the last component, "." is skipped, any other part is appended. Returns the number
// of changes, or -1 for an empty path or a walk beyond kMaxLocationBytes (location unchanged).
int32_t WalkPath(Location& location, std::string_view path);

// The components joined with "/"; with the host (or "127.0.0.1" when it is empty) in front.
std::string UrlText(const Location& location, bool withHost);

}  // namespace prtc::ftp
