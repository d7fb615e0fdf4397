// A host that strays from what the interface defines: verdicts outside the defined values,
// texts replaced by empty, null or very long ones, a data connection released while its
// control connection waits for it, ConnectionDone without any process call, and Done of one
// protocol while connections of the others still live. Each has defined behaviour.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/allocator.h"
#include "ftp/prediction_base.h"
#include "tests/hardening/session_driver.h"

namespace prtc::hardening {
namespace {

std::string Join(const std::vector<std::string>& faults) {
  std::string out;
  for (const std::string& f : faults) out += "\n  " + f;
  return out;
}

// Verdicts other than the ones a request kind defines act like "allow": nothing is blocked,
// changed or ignored, every byte arrives.
TEST(HostMisbehaviour, VerdictsOutsideTheDefinedValues) {
  for (const Session& session : AllSessions()) {
    if (!session.replacements.empty()) continue;
    std::vector<int32_t> verdicts = {-1, 3, 4, 255, INT_MAX, INT_MIN};
    if (!session.ftp) verdicts.push_back(2);  // defined for FTP start blocks only
    for (const int32_t verdict : verdicts) {
      SCOPED_TRACE(session.name + " verdict " + std::to_string(verdict));
      RunOptions options;
      options.policy = [verdict](host::ScriptedPolicy& p) { p.SetDefaultVerdict(verdict); };
      const SessionOutcome outcome = RunSession(session, options);
      EXPECT_TRUE(outcome.faults.empty()) << Join(outcome.faults);
      EXPECT_GT(outcome.analyzeCalls, 0u);
    }
  }
}

// The host's replacement texts: empty (written through ReallocateBuffer), a null pointer (the
// host released the text itself), texts of 70000 bytes (beyond a 16-bit length) and of 1 MiB.
// The packet is rebuilt or, where a length cannot hold the new text, passed as it is; the
// connection goes on, and empty texts leave none of the old ones behind.
TEST(HostMisbehaviour, TextsReplacedByEmptyOrVeryLongOnes) {
  struct Replacement {
    const char* what;
    int32_t length;  // -1: null pointer
  };
  const std::vector<Replacement> replacements = {
      {"empty", 0}, {"null", -1}, {"70000 bytes", 70000}, {"1 MiB", 1 << 20}};
  for (const Session& session : AllSessions()) {
    if (session.ftp || !session.replacements.empty()) continue;
    for (const Replacement& r : replacements) {
      SCOPED_TRACE(session.name + " " + r.what);
      RunOptions options;
      options.transparent = false;
      options.policy = [r](host::ScriptedPolicy& p) {
        p.SetImHook([r](const host::ImRequest&, SAnalyzeBlock3& record,
                        ReallocateBufferProc realloc) -> std::optional<int32_t> {
          for (uint32_t i = 0; i < record.count; ++i) {
            if (r.length < 0) {
              ReleaseArray(record.texts[i]);
              record.texts[i] = nullptr;
              continue;
            }
            if (!realloc(&record.texts[i], uint32_t(r.length) + 1)) return 0;
            std::memset(record.texts[i], 'x', size_t(r.length));
            record.texts[i][r.length] = 0;
          }
          return 1;
        });
      };
      const SessionOutcome outcome = RunSession(session, options);
      EXPECT_TRUE(outcome.faults.empty()) << Join(outcome.faults);
      EXPECT_GT(outcome.analyzeCalls, 0u);
      EXPECT_GT(outcome.deliveredBytes, 0u);
    }
  }
}

// The control connection holds the final transfer reply until its data connection has
// finished. A data connection that the host releases without ever processing it, or in the
// middle of the file, finishes it: the wait ends long before its bound and the reply arrives.
TEST(HostMisbehaviour, DataConnectionReleasedWhileItsControlConnectionWaits) {
  for (const bool processedFirst : {false, true}) {
    SCOPED_TRACE(processedFirst ? "released in the middle of the file" : "released unprocessed");
    Plugin plugin(PRTC_HOST_API(ftp, prtc_piFtp));
    auto* ftpContext = static_cast<ftp::FtpPluginContext*>(static_cast<PluginContext*>(plugin.Context()));
    ftpContext->m_dataWaitTimeoutMs = 120 * 1000;
    host::HostConnection control;
    host::HostConnection data;
    host::ConnectionInfo info;
    info.plainAddress = "10.0.0.5";
    info.plainPort = 21;
    info.processId = 7;
    control.SetConnectionInfo(info);
    info.plainPort = 40000;
    data.SetConnectionInfo(info);
    control.SetPolicy(std::make_shared<host::ScriptedPolicy>());
    data.SetPolicy(std::make_shared<host::ScriptedPolicy>());

    Connection c(plugin, control);
    for (const Chunk& chunk : std::vector<Chunk>{{2, "220 Hi\r\n"}, {1, "USER a\r\n"}, {2, "331 P\r\n"},
                                                 {1, "PASS b\r\n"}, {2, "230 OK\r\n"}, {1, "PASV\r\n"},
                                                 {2, "227 Entering Passive Mode (10,0,0,5,156,64)\r\n"}}) {
      c.Feed(chunk.direction, chunk.bytes);
    }
    auto d = std::make_unique<Connection>(plugin, data);
    ASSERT_NE(d->Library(), nullptr);
    c.Feed(1, "RETR f\r\n");
    c.Feed(2, "150 Opening\r\n");
    if (processedFirst) {
      d->DetectEmpty(2);
      d->Feed(2, std::string(5000, 'd'));
    }
    std::atomic<bool> waiting{false};
    std::thread releaser([&] {
      while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      d->Close();
    });
    const auto start = std::chrono::steady_clock::now();
    waiting = true;
    c.Feed(2, "226 Transfer complete\r\n");
    const auto waited = std::chrono::steady_clock::now() - start;
    releaser.join();
    EXPECT_LT(waited, std::chrono::seconds(60)) << "the wait ran into its bound";
    const std::string toClient = control.Delivered(1);
    EXPECT_NE(toClient.find("226 Transfer complete\r\n"), std::string::npos) << toClient;
    if (processedFirst) {
      EXPECT_EQ(data.Delivered(1), std::string(5000, 'd'));
    }
    c.Feed(1, "QUIT\r\n");
    c.Close();
    d.reset();
    const std::vector<std::string> faults = TakeFaults();
    EXPECT_TRUE(faults.empty()) << Join(faults);
    EXPECT_TRUE(control.Violations().empty());
    EXPECT_TRUE(data.Violations().empty());
  }
}

// ConnectionDone right after ConnectionInit, and right after detection, of every protocol
// (for FTP also a data connection bound to a prediction): nothing is delivered twice or lost.
TEST(HostMisbehaviour, ConnectionDoneWithoutAnyProcessCall) {
  std::vector<Session> sessions = AllSessions();
  sessions.push_back(FtpControlSession());
  for (const Session& session : sessions) {
    if (session.ftp || !session.replacements.empty()) continue;
    SCOPED_TRACE(session.name);
    Plugin plugin(session.api);
    {
      host::HostConnection hc;
      if (session.info) hc.SetConnectionInfo(*session.info);
      Connection c(plugin, hc);
      c.Close();
      EXPECT_TRUE(hc.Deliveries().empty());
      EXPECT_TRUE(hc.Violations().empty());
    }
    {
      // Chunks up to and including the one that is recognised; then Done.
      host::HostConnection hc;
      if (session.info) hc.SetConnectionInfo(*session.info);
      Connection c(plugin, hc);
      std::string sent[3];
      for (const Chunk& chunk : session.chunks) {
        if (c.State() != DriverState::Detecting) break;
        sent[chunk.direction == 1 ? 2 : 1] += chunk.bytes;
        c.Feed(chunk.direction, chunk.bytes);
      }
      EXPECT_EQ(c.State(), DriverState::Processing);
      c.Close();
      EXPECT_EQ(hc.Delivered(1), sent[1]);
      EXPECT_EQ(hc.Delivered(2), sent[2]);
      EXPECT_TRUE(hc.Violations().empty());
    }
  }
  {
    SCOPED_TRACE("ftp data connection bound to a prediction, released unprocessed");
    Plugin plugin(PRTC_HOST_API(ftp, prtc_piFtp));
    host::HostConnection control;
    host::HostConnection data;
    host::ConnectionInfo info;
    info.plainAddress = "10.0.0.5";
    info.plainPort = 21;
    control.SetConnectionInfo(info);
    info.plainPort = 40000;
    data.SetConnectionInfo(info);
    Connection c(plugin, control);
    for (const char* line : {"220 Hi\r\n", "227 Entering Passive Mode (10,0,0,5,156,64)\r\n"}) c.Feed(2, line);
    {
      Connection d(plugin, data);
      EXPECT_NE(d.Library(), nullptr);
    }
    EXPECT_TRUE(data.Deliveries().empty());
    c.Feed(1, "QUIT\r\n");
    c.Close();
  }
  const std::vector<std::string> faults = TakeFaults();
  EXPECT_TRUE(faults.empty()) << Join(faults);
}

// Every protocol's plug-in in turn is released (its own connections closed first, as the
// interface asks) while connections of all the others are in the middle of their sessions;
// those go on unaffected.
TEST(HostMisbehaviour, DoneWhileConnectionsOfAnotherProtocolLive) {
  std::vector<Session> sessions;
  for (Session& s : AllSessions()) {
    if (!s.ftp && s.replacements.empty() && s.name != "jabber_compressed") sessions.push_back(std::move(s));
  }
  sessions.push_back(FtpControlSession());
  for (size_t released = 0; released < sessions.size(); ++released) {
    SCOPED_TRACE("Done of " + sessions[released].name);
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<std::unique_ptr<host::HostConnection>> hosts;
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<std::array<std::string, 3>> sent(sessions.size());
    for (const Session& s : sessions) {
      plugins.push_back(std::make_unique<Plugin>(s.api));
      hosts.push_back(std::make_unique<host::HostConnection>());
      hosts.back()->SetPolicy(std::make_shared<host::ScriptedPolicy>());
      if (s.info) hosts.back()->SetConnectionInfo(*s.info);
      connections.push_back(std::make_unique<Connection>(*plugins.back(), *hosts.back()));
    }
    auto feed = [&](size_t i, size_t from, size_t to) {
      const auto& chunks = sessions[i].chunks;
      for (size_t k = from; k < to && k < chunks.size(); ++k) {
        sent[i][chunks[k].direction == 1 ? 2 : 1] += chunks[k].bytes;
        connections[i]->Feed(chunks[k].direction, chunks[k].bytes);
      }
    };
    for (size_t i = 0; i < sessions.size(); ++i) feed(i, 0, sessions[i].chunks.size() / 2);
    connections[released]->Close();
    plugins[released]->Done();
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (i != released) feed(i, sessions[i].chunks.size() / 2, sessions[i].chunks.size());
    }
    for (size_t i = 0; i < sessions.size(); ++i) {
      connections[i]->Close();
      if (i == released) continue;
      EXPECT_EQ(hosts[i]->Delivered(1), sent[i][1]) << sessions[i].name;
      EXPECT_EQ(hosts[i]->Delivered(2), sent[i][2]) << sessions[i].name;
      EXPECT_FALSE(hosts[i]->Events().empty()) << sessions[i].name;
      EXPECT_TRUE(hosts[i]->Violations().empty()) << sessions[i].name;
    }
    connections.clear();
    plugins.clear();
  }
  const std::vector<std::string> faults = TakeFaults();
  EXPECT_TRUE(faults.empty()) << Join(faults);
}

}  // namespace
}  // namespace prtc::hardening
