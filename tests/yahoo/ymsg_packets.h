#pragma once
// Builders of YMSG wire bytes for the tests, and a detected connection driven through the
// exported entry points by the host simulator.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/wire_reader.h"
#include "host/host.h"
#include "host/scripted_policy.h"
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

struct YahooSession {
  YahooSession() : policy(std::make_shared<host::ScriptedPolicy>()), host(PRTC_HOST_API(yho, prtc_piYahoo)) {
    connection.SetPolicy(policy);
    handle = host.Connect(connection);
    EXPECT_EQ(host.Detect(handle, 1, Ymsg(0x4C, {})), prtc_dcProtocolDetected);
  }
  YahooProtocollerContext& Context() { return *static_cast<YahooProtocollerContext*>(handle.connection); }
  PluginContext& Plugin() { return *static_cast<PluginContext*>(host.PluginContext()); }
  host::FeedResult Send(int32_t direction, std::string_view bytes) { return host.Feed(handle, direction, bytes); }
  std::vector<host::ImRequest> Requests() const {
    std::vector<host::ImRequest> out;
    for (const host::AnalyzeEvent& e : connection.Events()) out.push_back(e.im);
    return out;
  }

  std::shared_ptr<host::ScriptedPolicy> policy;
  host::Host host;
  host::HostConnection connection;
  host::ConnectionHandle handle;
};

}  // namespace prtc::yahoo::test
