// The replay host: initialises every protocol once, gives each connection a serial worker, feeds
// it the connection's events in capture order and hands finished connections to the reports in
// the order they closed. One thread drives an Engine (the capture reader or a test).
#pragma once

#include <atomic>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connection_record.h"
#include "dispatcher.h"
#include "host/host.h"
#include "payload_cutter.h"
#include "payload_store.h"
#include "replay_connection.h"
#include "replay_policy.h"
#include "sinks.h"

namespace prtc::replay {

struct EngineSettings {
  std::vector<host::ProtocolApi> protocols;  // in the order the host asks them
  PolicyOptions policy;
  ConnectionSettings connection;
  Dispatcher::Settings dispatch;
  PayloadCutter resegment;  // inactive: payloads are replayed as captured
};

class Engine {
 public:
  // Calls Init of every protocol. Throws std::regex_error for a bad policy expression.
  Engine(EngineSettings settings, std::vector<SinkFactory*> sinks,
         std::vector<ReportSink*> reports);
  ~Engine();  // Finish() unless done
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void BeginFile(const std::string& file);
  // A new connection (ConnectionInit runs on its worker); returns its id (meta.id is set).
  uint64_t Open(ConnectionMeta meta, double time);
  // side: the side the bytes came from. The bytes are copied.
  void Data(uint64_t connection, int32_t side, std::string_view bytes, double time);
  void Gap(uint64_t connection, int32_t side, uint64_t bytes, double time);
  // ConnectionDone; the record goes to the reports once it has run, after the records of the
  // connections closed before.
  void Close(uint64_t connection, const std::string& reason, double time);
  // Closes the file's connections still open ("end of capture") and reports the file.
  void EndFile(FileResult result, double time);
  // Waits for everything, calls Done of every protocol, reports the run. Idempotent.
  RunSummary Finish();

  size_t OpenConnections() const { return m_live.size(); }
  RunSummary& Summary() { return m_summary; }

 private:
  struct Live {
    std::unique_ptr<ReplayConnection> connection;
    uint64_t worker = 0;
    bool closing = false;
  };
  void ReportClosed(bool wait);
  // Tasks go to the dispatcher in batches (one hold of its lock for many chunks); whatever
  // waits for a task or ends a worker hands over what is pending first.
  void Queue(uint64_t worker, Dispatcher::Task task, size_t weight, Dispatcher::Reach reach);
  void Flush();

  // A connection was detected as a protocol whose calls may wait (first: the dispatcher and the
  // connections point at it).
  std::atomic<bool> m_waitsPossible{false};
  EngineSettings m_settings;
  std::vector<SinkFactory*> m_sinks;
  std::vector<ReportSink*> m_reports;
  std::vector<std::unique_ptr<host::Host>> m_hosts;  // Init on creation, Done on destruction
  std::vector<PluginRuntime> m_plugins;
  std::unique_ptr<ReplayPolicy> m_policy;
  PayloadStore m_payloads;  // before the dispatcher: its tasks hold chunks
  std::unique_ptr<Dispatcher> m_dispatcher;
  std::vector<Dispatcher::Submission> m_pending;  // not yet handed to the dispatcher
  std::map<uint64_t, Live> m_live;
  std::deque<uint64_t> m_closing;  // closed, not yet reported, in close order
  uint64_t m_nextConnection = 1;
  uint64_t m_fileConnections = 0;
  RunSummary m_summary;
  bool m_finished = false;
};

}  // namespace prtc::replay
