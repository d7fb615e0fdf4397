// The live host: initialises every protocol once, runs each accepted connection on live
// sockets (LiveConnection) with a serial worker of its own, and hands finished connections to
// the reports as they end. Accept may be called from one thread; Shutdown ends every
// connection, waits until each is released, calls Done of every protocol and reports the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatcher.h"
#include "host/host.h"
#include "live_connection.h"
#include "replay_connection.h"
#include "replay_policy.h"
#include "sinks.h"

namespace prtc::replay {

struct LiveSettings {
  std::vector<host::ProtocolApi> protocols;  // in the order the host asks them
  PolicyOptions policy;
  ConnectionSettings connection;
  size_t readSize = 64u << 10;        // bytes read from a socket at a time
  size_t outputBound = 256u << 10;    // queued towards a side before its peer's reader waits
  size_t answerBound = 4u << 20;      // queued answers to a side before its own reader waits
  size_t workerQueueBytes = 1u << 20; // chunks waiting for the connection's worker
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds stall{250};
  bool plainRelay = false;            // no library at all: bytes are relayed as they come
};

struct LiveStats {
  uint64_t accepted = 0;
  uint64_t open = 0;        // connections not yet released
  uint64_t finished = 0;
  uint64_t failedConnects = 0;
  uint64_t resets = 0;
  uint64_t bytes[3] = {0, 0, 0};  // read from each side
};

class LiveEngine {
 public:
  // Calls Init of every protocol. Throws std::regex_error for a bad policy expression.
  LiveEngine(LiveSettings settings, std::vector<ReportSink*> reports);
  ~LiveEngine();  // Shutdown()
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  // Takes the accepted socket; the connection goes to destination.
  void Accept(int clientFd, const SocketAddress& client, const SocketAddress& destination);
  // Idempotent.
  RunSummary Shutdown();
  LiveStats Stats() const;

 private:
  friend class LiveConnection;
  void Ended(LiveConnection* connection);  // the connection's last thread is ending
  void Reap();
  void Count(int32_t side, uint64_t bytes);
  void CountEvent(bool failedConnect, bool reset);

  LiveSettings m_settings;
  std::vector<ReportSink*> m_reports;
  std::vector<std::unique_ptr<host::Host>> m_hosts;  // Init on creation, Done on destruction
  std::vector<PluginRuntime> m_plugins;
  std::unique_ptr<ReplayPolicy> m_policy;
  std::unique_ptr<Dispatcher> m_dispatcher;
  const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<uint64_t, std::unique_ptr<LiveConnection>> m_live;
  std::deque<LiveConnection*> m_ended;
  uint64_t m_nextId = 1;
  bool m_stopping = false;
  bool m_reaperStop = false;
  bool m_shutDown = false;
  LiveStats m_stats;
  RunSummary m_summary;
  std::thread m_reaper;
};

}  // namespace prtc::replay
