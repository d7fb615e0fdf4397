#pragma once
// Builders of OSCAR frames for the ICQ tests, and an ICQ connection driven through the exported
// entry points by the host simulator.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/scripted_policy.h"
#include "icq/icq_connection.h"
#include "icq/icq_plugin_context.h"
#include "prtc/prtc.h"

namespace prtc::icq::test {

inline std::string U8(uint32_t v) { return std::string(1, char(v & 0xFF)); }
inline std::string Be16(uint32_t v) { return U8(v >> 8) + U8(v); }
inline std::string Be32(uint32_t v) { return Be16(v >> 16) + Be16(v); }
inline std::string Le16(uint32_t v) { return U8(v) + U8(v >> 8); }
inline std::string Le32(uint32_t v) { return Le16(v) + Le16(v >> 16); }

inline std::string Tlv(uint16_t type, std::string_view value) {
  return Be16(type) + Be16(uint32_t(value.size())) + std::string(value);
}
inline std::string LeTlv(uint16_t type, std::string_view value) {
  return Le16(type) + Le16(uint32_t(value.size())) + std::string(value);
}
inline std::string Name(std::string_view name) { return U8(uint32_t(name.size())) + std::string(name); }
inline std::string Lnts(std::string_view text) {  // counts the terminating zero byte
  return Le16(uint32_t(text.size() + 1)) + std::string(text) + std::string(1, '\0');
}
inline std::string Flap(uint8_t channel, std::string_view data, uint16_t sequence = 1) {
  return "*" + U8(channel) + Be16(sequence) + Be16(uint32_t(data.size())) + std::string(data);
}
inline std::string Snac(uint16_t family, uint16_t subtype, std::string_view body, uint16_t flags = 0,
                        uint32_t requestId = 0) {
  return Be16(family) + Be16(subtype) + Be16(flags) + Be32(requestId) + std::string(body);
}
// A channel-2 FLAP frame around one SNAC.
inline std::string SnacFrame(uint16_t family, uint16_t subtype, std::string_view body, uint16_t sequence = 1) {
  return Flap(2, Snac(family, subtype, body), sequence);
}
inline const std::string kCookie = "CKCKCK01";

// ICBM channel-1 message (outgoing 0x0004/0x0006) with a capabilities fragment and a text
// fragment carrying `charset`.
inline std::string Channel1Body(std::string_view to, std::string_view text, uint16_t charset = 0) {
  const std::string fragments = U8(5) + U8(1) + Be16(1) + U8(1) + U8(1) + U8(1) +
                                Be16(uint32_t(text.size() + 4)) + Be16(charset) + Be16(0) + std::string(text);
  return kCookie + Be16(1) + Name(to) + Tlv(0x0002, fragments) + Tlv(0x0006, "");
}
inline std::string OutgoingMessage(std::string_view to, std::string_view text, uint16_t charset = 0) {
  return SnacFrame(0x0004, 0x0006, Channel1Body(to, text, charset));
}

// The little-endian body of an ICQ server-relayed message of `type` with an optional
// capability string behind the text.
inline std::string ServerRelayBody(std::string_view text, uint8_t type = 1, std::string_view capability = {},
                                   bool emptyPlugin = true) {
  std::string first = Le16(9) + std::string(16, emptyPlugin ? '\0' : '\x11') + std::string(9, '\0');
  std::string body = Le16(uint32_t(first.size())) + first;       // 2 + 27
  body += Le16(14) + std::string(14, '\0');                        // second header
  body += U8(type) + U8(0) + Le16(0) + Le16(1);                    // type, flags, status, priority
  body += Le16(uint32_t(text.size())) + std::string(text);
  if (!capability.empty()) {
    body += std::string(8, '\0') + Le32(uint32_t(capability.size())) + std::string(capability);
  }
  return body;
}
inline const std::string kServerRelayCap("\x09\x46\x13\x49\x4C\x7F\x11\xD1\x82\x22\x44\x45\x53\x54\x00\x00", 16);

// Incoming channel-2 ICBM (0x0004/0x0007) whose rendezvous has `capability` and carries `inner`
// TLVs.
inline std::string IncomingRendezvous(std::string_view from, std::string_view capability, std::string_view inner,
                                      const std::string& cookie = kCookie) {
  const std::string rendezvous = Be16(0) + cookie + std::string(capability) + std::string(inner);
  return SnacFrame(0x0004, 0x0007,
                   cookie + Be16(2) + Name(from) + Be16(0) + Be16(1) + Tlv(0x0001, Be16(0)) +
                       Tlv(0x0005, rendezvous));
}

// OSCAR over HTTP: a wrapper of `type` (2 hello, 5 data, ...) and a server response around a body.
inline std::string HttpWrapper(uint16_t type, std::string_view data) {
  const uint32_t header = type == 2 ? 12 : 14;
  return Be16(uint32_t(header + data.size() - 2)) + Be16(0x0443) + Be16(type) + Be16(0) + Be16(0) + Be16(0) +
         (type == 2 ? "" : Be16(0)) + std::string(data);
}
inline std::string DataWrapper(std::string_view data) { return HttpWrapper(5, data); }
inline const std::string kServerHead =
    "HTTP/1.1 200 OK\r\nContent-Type: aim/http\r\nServer: AIM HTTP/1.0 (aim_http_proxy)\r\n";
inline std::string ServerResponse(const std::string& body) {
  return kServerHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// Server frames with a text ("Authorization Request" texts of family 0x13).
inline std::string ServerText(const std::string& text) {
  return SnacFrame(0x0013, 0x0019, Name("200") + Be16(uint32_t(text.size())) + text);
}

struct IcqSession {
  std::shared_ptr<host::ScriptedPolicy> policy = std::make_shared<host::ScriptedPolicy>();
  host::Host host{PRTC_HOST_API(icq, prtc_piIcq)};
  host::HostConnection connection;
  host::ConnectionHandle handle;

  // Detected from a client frame (family 1, subtype 2) unless `detect` is false.
  explicit IcqSession(bool detect = true) {
    connection.SetPolicy(policy);
    handle = host.Connect(connection);
    if (detect) {
      EXPECT_EQ(host.Detect(handle, 1, SnacFrame(0x0001, 0x0002, "")), prtc_dcProtocolDetected);
    }
  }
  ~IcqSession() {
    for (const std::string& violation : connection.Violations()) ADD_FAILURE() << violation;
  }
  IcqProtocollerContext& Icq() {
    return *static_cast<IcqProtocollerContext*>(static_cast<ProtocollerContext*>(handle.connection));
  }
  IcqPluginContext& Plugin() {
    return *static_cast<IcqPluginContext*>(static_cast<PluginContext*>(host.PluginContext()));
  }
  void Process(int32_t direction, std::string_view bytes) { host.Process(handle, direction, bytes); }
  std::string Library(int32_t side) { return connection.Delivered(side, host::DeliverySource::Library); }
  std::vector<host::ImRequest> Requests() const { return connection.ImRequests(); }
  // Every field of every request, in order.
  std::vector<host::ImField> Fields() const {
    std::vector<host::ImField> out;
    for (const host::ImRequest& r : connection.ImRequests()) out.insert(out.end(), r.fields.begin(), r.fields.end());
    return out;
  }
  void Clear() { connection.ClearRecords(); }
};

}  // namespace prtc::icq::test
