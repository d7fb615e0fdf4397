#pragma once
// IM connections driven through the exported entry points by the host simulator: one that was
// detected, with the table check of the service tests built on it, and one under detection.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/plugin_context.h"
#include "host/host.h"
#include "host/scripted_policy.h"

namespace prtc::test {

template <class Connection>
struct ImSession {
  // Detects the connection from `detectBytes` sent by the client; a non-zero `holdBackCap`
  // replaces the plug-in's hold-back cap first.
  ImSession(const host::ProtocolApi& api, std::string_view detectBytes, uint32_t holdBackCap = 0)
      : policy(std::make_shared<host::ScriptedPolicy>()), host(api) {
    if (holdBackCap != 0) Plugin().m_holdBackCap = holdBackCap;
    connection.SetPolicy(policy);
    handle = host.Connect(connection);
    EXPECT_EQ(host.Detect(handle, 1, detectBytes), prtc_dcProtocolDetected);
  }
  Connection& Context() { return *static_cast<Connection*>(handle.connection); }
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

// A connection under detection, fed from one side.
template <class Connection>
class ImDetection : public ::testing::Test {
 protected:
  ImDetection(const host::ProtocolApi& api, int32_t direction)
      : m_host(api), m_handle(m_host.Connect(m_connection)), m_direction(direction) {}
  int32_t Detect(const std::string& bytes) { return m_host.Detect(m_handle, m_direction, bytes); }
  int32_t Prognosis() { return static_cast<Connection*>(m_handle.connection)->detectPrognosis; }

  host::Host m_host;
  host::HostConnection m_connection;
  host::ConnectionHandle m_handle;
  int32_t m_direction;
};

// One packet sent from one side and the lines its texts give.
struct ServiceCase {
  const char* what;
  int32_t direction;
  std::string packet;
  std::vector<std::string> lines;
};

// Sends every case on a fresh `Session`: it is processed, its texts give the case's lines
// (`lines` renders the requests), the packet goes on unchanged, and no callback contract is
// violated.
template <class Session, class LinesOf>
void ExpectServiceCases(const std::vector<ServiceCase>& cases, LinesOf lines) {
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    Session session;
    EXPECT_EQ(session.Send(c.direction, c.packet), host::FeedResult::Processed);
    EXPECT_EQ(lines(session.Requests()), c.lines);
    // Nothing was changed: the packet goes on as it came.
    EXPECT_EQ(session.connection.Delivered(c.direction == 1 ? 2 : 1), c.packet);
    EXPECT_TRUE(session.connection.Violations().empty());
  }
}

// Cuts `stream` (from `direction`) into the chunk detection answers on and the rest, at every
// offset from `firstCut` on: the host forwards the first chunk, the library frames a unit it
// cuts from its first byte. Every cut must deliver the stream exactly once and hand the host
// `texts`, each once, in order; the last cut is the whole stream, whose units the side never
// follows with more bytes: they are analysed when the connection ends.
inline void ExpectDetectionCutFramedOnce(const host::ProtocolApi& api, const std::string& stream,
                                         size_t firstCut, const std::vector<std::string>& texts,
                                         int32_t direction = 1) {
  for (size_t cut = firstCut; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    host::Host host(api);
    host::HostConnection connection;
    host::ConnectionHandle handle = host.Connect(connection);
    host.Feed(handle, direction, stream.substr(0, cut));
    ASSERT_EQ(handle.state, host::ConnectionState::Processing);
    if (cut < stream.size()) host.Feed(handle, direction, stream.substr(cut));
    host.Close(handle);
    EXPECT_EQ(connection.Delivered(direction == 1 ? 2 : 1), stream);
    std::vector<std::string> seen;
    for (const host::AnalyzeEvent& e : connection.Events()) {
      for (const host::ImField& f : e.im.fields) seen.push_back(f.text);
    }
    EXPECT_EQ(seen, texts);
  }
}

}  // namespace prtc::test
