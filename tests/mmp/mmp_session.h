#pragma once
// One detected MMP connection driven through the exported entry points by the host simulator.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/scripted_policy.h"
#include "mmp/mmp_connection.h"
#include "tests/mmp/mmp_packets.h"

namespace prtc::mmp::test {

struct MmpSession {
  explicit MmpSession(uint32_t holdBackCap = 0)
      : policy(std::make_shared<host::ScriptedPolicy>()), host(PRTC_HOST_API(mmp, prtc_piMmp)) {
    if (holdBackCap != 0) static_cast<PluginContext*>(host.PluginContext())->m_holdBackCap = holdBackCap;
    connection.SetPolicy(policy);
    handle = host.Connect(connection);
    EXPECT_EQ(host.Detect(handle, 1, Hello()), prtc_dcProtocolDetected);
  }
  MmpProtocollerContext& Context() { return *static_cast<MmpProtocollerContext*>(handle.connection); }
  PluginContext& Plugin() { return *static_cast<PluginContext*>(host.PluginContext()); }
  host::FeedResult Send(int32_t direction, std::string_view bytes) {
    return host.Feed(handle, direction, bytes);
  }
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

}  // namespace prtc::mmp::test
