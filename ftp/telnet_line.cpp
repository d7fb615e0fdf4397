#include "ftp/telnet_line.h"

#include <cstdint>

namespace prtc::ftp {

namespace {
constexpr uint8_t kIac = 0xFF;
constexpr uint8_t kFirstCommand = 0xF0;  // SE; the Telnet commands are 0xF0 to 0xFE
constexpr uint8_t kWill = 0xFB;          // WILL, WONT, DO, DONT: 0xFB to 0xFE, then an option
}  // namespace

void ReadTelnetLine(std::string_view line, std::string* out) {
  out->clear();
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  enum class State { kText, kCommand, kOption } state = State::kText;
  for (const char c : line) {
    const uint8_t byte = uint8_t(c);
    if (state == State::kOption) {
      state = State::kText;
      continue;
    }
    if (state == State::kCommand) {
      state = State::kText;
      if (byte == kIac) {
        out->push_back(c);
        continue;
      }
      if (byte >= kWill) {
        state = State::kOption;
        continue;
      }
      if (byte >= kFirstCommand) continue;
      // Not a Telnet command: the byte is text.
    }
    if (byte == kIac) {
      state = State::kCommand;
      continue;
    }
    if (byte == 0 && !out->empty() && out->back() == '\r') continue;  // CR NUL
    out->push_back(c);
  }
  const size_t nul = out->find('\0');
  if (nul != std::string::npos) out->resize(nul);
  while (!out->empty() && out->back() == '\r') out->pop_back();
}

}  // namespace prtc::ftp
