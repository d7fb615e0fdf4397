// One TCP connection as the replay and the gate handle it: the host's state machine
// (host::ConnectionMachine: detection with host-side forwarding, process mode, exit and return to
// detection, data blocked) over every protocol of the run, with what it does recorded for the
// report and delivered to the sinks.
//
// The worker of the connection calls Start, Data, Gap and Finish one at a time; the library may
// call back from its own threads at any time, so the recorded state is guarded by a mutex that is
// never held while the library is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection_record.h"
#include "content_inflater.h"
#include "host/connection_machine.h"
#include "host/protocol_api.h"
#include "replay_policy.h"
#include "sinks.h"
#include "transparency_check.h"

namespace prtc::replay {

// What GetConnectionInfo reports besides the server address and port.
struct ConnectionInfoOptions {
  uint32_t processId = 0;
  uint32_t cachingTimeLimit = 0;  // ms; 0 and 0: no caching
  uint32_t cachingSizeLimit = 0;  // bytes
  std::optional<std::string> externalAddress;
};

// One initialised protocol of the run.
struct PluginRuntime {
  host::ProtocolApi api;
  void* pluginContext = nullptr;
  ReallocateBufferProc reallocate = nullptr;
};

struct ConnectionSettings {
  ConnectionInfoOptions info;
  bool checkTransparent = false;
  host::MachineSettings machine;
  size_t maxEvents = 100000;  // per connection; detection and transparency events always kept
  // File blocks keep their content in the record (tests compare the files' bytes).
  bool keepFileContent = false;
  // Set once a connection is detected as one of the protocols (bit i: protocol i) whose calls
  // may wait for another connection (the dispatcher's Settings::waitsPossible).
  std::atomic<bool>* waitsPossible = nullptr;
  uint64_t mayWait = 0;
};

class ReplayConnection : private host::ConnectionHost {
 public:
  ReplayConnection(ConnectionMeta meta, const std::vector<PluginRuntime>& plugins,
                   ReplayPolicy& policy, const ConnectionSettings& settings,
                   const std::vector<SinkFactory*>& sinks);
  ~ReplayConnection() override;
  ReplayConnection(const ReplayConnection&) = delete;
  ReplayConnection& operator=(const ReplayConnection&) = delete;

  void Start(double time);
  void Data(int32_t side, std::string_view bytes, double time);
  void Gap(int32_t side, uint64_t bytes, double time);
  void Finish(const std::string& reason, double time);

  // The complete record; valid after Finish.
  ConnectionRecord TakeRecord();
  const ConnectionMeta& Meta() const { return m_record.meta; }

  // Callback work; hostConnection of every library connection is one of the slots.
  struct Slot;
  int32_t OnGetConnectionInfo(Slot& slot, ConnectionInfoBlock* block);
  int32_t OnSendBack(Slot& slot, uint32_t processMode, int32_t side, const uint8_t* data,
                     uint32_t length, uint32_t reserved);
  int32_t OnAnalyze(Slot& slot, int32_t direction, void* record, uint32_t recordSize,
                    uint32_t reserved);

  host::ConnectionState CurrentState() const { return m_machine.State(); }
  // Finish has run (from any thread; its record may be taken once the worker is idle).
  bool Finished() const { return m_finished.load(std::memory_order_acquire); }
  // The protocols the next Data or Finish calls (bit i: protocol i); on the worker, before it.
  uint64_t DataReach() { return m_machine.FeedReach(); }
  uint64_t FinishReach() const { return m_machine.FinishReach(); }

 private:
  // The state machine's host (on the worker).
  void Forward(int32_t toSide, std::string_view bytes) override;
  void Drop(int32_t, std::string_view) override {}
  uint32_t ProcessMode() override;
  void Initialised(size_t index, int32_t status, bool created) override;
  void Answered(size_t index, int32_t result, int32_t protocolId, uint64_t calls) override;

  std::vector<host::MachineProtocol> MachineProtocols();  // construction: fills m_slots
  // A content block flagged as deflated: its content inflated (sizes noted in the event).
  std::string Inflate(FtpEvent& event);
  void Deliver(int32_t side, std::string_view bytes, bool byLibrary);  // lock held
  // Lock held. An event beyond the limit is only counted (and never built as an Event).
  template <typename E>
  void AddEvent(E&& event, bool always = false) {
    if (!always && m_record.events.size() >= m_settings.maxEvents) {
      m_record.summary.eventsDropped += 1;
      return;
    }
    m_record.events.emplace_back(std::forward<E>(event));
  }
  void AddViolation(std::string text);                                  // lock held

  const std::vector<PluginRuntime>& m_plugins;
  ReplayPolicy& m_policy;
  ConnectionSettings m_settings;
  std::vector<SinkFactory*> m_sinkFactories;
  std::vector<std::unique_ptr<ConnectionSink>> m_sinks;
  std::vector<Slot> m_slots;  // sized once: the library keeps their addresses
  std::vector<uint16_t> m_serverAddress16;  // zero-terminated UTF-16 for the info block
  std::vector<uint16_t> m_externalAddress16;

  mutable std::mutex m_mutex;
  ConnectionRecord m_record;
  TransparencyCheck m_transparency;
  // Written with the lock held; read without it by the state machine after each call.
  std::atomic<uint32_t> m_lastMode{0};
  std::atomic<bool> m_finished{false};
  uint64_t m_missing[3] = {0, 0, 0};  // bytes the capture missed, by the side they came from
  // The inflater of each file whose blocks are flagged as deflated, by file id, until its last
  // block.
  std::mutex m_inflateMutex;
  std::map<uint32_t, std::unique_ptr<ContentInflater>> m_inflaters;
  double m_time = 0;  // capture time of the chunk being handled
  host::ConnectionMachine m_machine;  // last: its slots' host connections are m_slots
};

// The host connection of one protocol's library connection: the callbacks' first argument.
struct ReplayConnection::Slot {
  ReplayConnection* owner = nullptr;
  size_t plugin = 0;
};

}  // namespace prtc::replay
