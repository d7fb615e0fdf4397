#pragma once
// Builders of YMSG wire bytes for the tests, and a detected connection driven through the
// exported entry points by the host simulator.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/wire_reader.h"
#include "host/host.h"
#include "tests/support/im_session.h"
#include "yahoo/packet.h"
#include "yahoo/yahoo_connection.h"

namespace prtc::yahoo::test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline const std::string kSep = "\xC0\x80";

inline std::string Body(const Pairs& pairs) {
  std::string body;
  for (const auto& [key, value] : pairs) body += key + kSep + value + kSep;
  return body;
}
inline std::string RawPacket(uint16_t service, std::string_view body, uint16_t announced) {
  std::string out = "YMSG";
  out += std::string("\x00\x10\x00\x00", 4);
  out.push_back(char(announced >> 8));
  out.push_back(char(announced & 0xFF));
  out.push_back(char(service >> 8));
  out.push_back(char(service & 0xFF));
  out += std::string("\x00\x00\x00\x00\x00\x00\x00\x2A", 8);
  return out.append(body);
}
inline std::string Ymsg(uint16_t service, const Pairs& pairs) {
  const std::string body = Body(pairs);
  return RawPacket(service, body, uint16_t(body.size()));
}

struct YahooSession : prtc::test::ImSession<YahooProtocollerContext> {
  YahooSession() : ImSession(PRTC_HOST_API(yho, prtc_piYahoo), Ymsg(0x4C, {})) {}
};

}  // namespace prtc::yahoo::test
