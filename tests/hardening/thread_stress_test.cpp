// Many connections of every protocol at once on many threads, against one shared plug-in per
// protocol: the shared name table (rosters, contact lists, aliases), the ICQ charset table and
// cookie table, the FTP prediction base with control and data connections on different threads
// (the control connection waiting for its data connection), and the keep-alive thread serving
// long last-block analyses. Meant for the tsan preset; natively it checks the same outcomes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftp/keep_alive.h"
#include "tests/hardening/session_driver.h"

namespace prtc::hardening {
namespace {

TEST(ThreadStress, EveryProtocolOnManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  ftp::SetKeepAlivePeriodMs(10);
  const std::vector<Session> sessions = AllSessions();
  std::map<std::string, std::unique_ptr<Plugin>> plugins;
  for (const Session& s : sessions) {
    if (plugins.count(s.api.name) == 0) plugins[s.api.name] = std::make_unique<Plugin>(s.api);
  }

  std::mutex mutex;
  std::vector<std::string> faults;
  uint64_t analyzeCalls = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t k = 0; k < sessions.size(); ++k) {
          // Each thread walks the sessions from another start, so that different protocols
          // (and the same one) overlap.
          const Session& session = sessions[(k + size_t(t)) % sessions.size()];
          RunOptions options;
          options.plugin = plugins[session.api.name].get();
          options.ftpDataPort = uint16_t(20000 + (t * kRounds + round) * int(sessions.size()) + int(k));
          options.ftpDataOnOtherThread = true;
          options.shortFtpWait = false;
          if ((t + round) % 2 == 0) {
            options.ftpCachingSize = 1 << 20;
            options.ftpSlowLastBlockMs = 30;
          }
          const SessionOutcome outcome = RunSession(session, options);
          std::lock_guard<std::mutex> guard(mutex);
          analyzeCalls += outcome.analyzeCalls;
          for (const std::string& f : outcome.faults) faults.push_back(session.name + ": " + f);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  plugins.clear();  // Done of every protocol; FTP's stops the keep-alive thread
  ftp::SetKeepAlivePeriodMs(ftp::kDefaultKeepAlivePeriodMs);

  EXPECT_FALSE(ftp::KeepAliveRunning());
  EXPECT_GT(analyzeCalls, 0u);
  for (size_t i = 0; i < faults.size() && i < 20; ++i) ADD_FAILURE() << faults[i];
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults";
}

}  // namespace
}  // namespace prtc::hardening
