#include "ftp/location.h"

namespace prtc::ftp {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

size_t ComponentBytes(const Location& location) {
  size_t bytes = 0;
  for (const auto& c : location.components) bytes += c.size() + 1;
  return bytes;
}

}  // namespace

int32_t WalkPath(Location& location, std::string_view path) {
  if (path.empty()) return -1;
  std::vector<std::string> components;
  int32_t changes = 0;
  if (IsSeparator(path.front())) {
    if (!location.components.empty()) ++changes;
  } else {
    components = location.components;
  }
  size_t bytes = 0;
  for (const auto& c : components) bytes += c.size() + 1;
  size_t pos = 0;
  while (pos < path.size()) {
    while (pos < path.size() && IsSeparator(path[pos])) ++pos;
    size_t end = pos;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end > pos) {
      const std::string_view part = path.substr(pos, end - pos);
      if (part == "..") {
        if (!components.empty()) {
          bytes -= components.back().size() + 1;
          components.pop_back();
          ++changes;
        }
      } else if (part != ".") {
        bytes += part.size() + 1;
        if (bytes > kMaxLocationBytes) return -1;
        components.emplace_back(part);
        ++changes;
      }
    }
    pos = end;
  }
  location.components = std::move(components);
  return changes;
}

std::string UrlText(const Location& location, bool withHost) {
  std::string text;
  text.reserve(ComponentBytes(location) + (withHost ? location.host.size() + 10 : 0));
  if (withHost) text = location.host.empty() ? "127.0.0.1" : location.host;
  for (const auto& c : location.components) {
    if (!text.empty()) text.push_back('/');
    text.append(c);
  }
  return text;
}

}  // namespace prtc::ftp
