// One TCP connection as the host handles it: ConnectionInit for every protocol, detection chunk
// by chunk until one protocol recognises it, then processing (only what the library hands to
// SendBack is delivered), and ConnectionDone at the end. The host forwards by itself while
// detecting and when no protocol has the connection. A connection the library gives up
// (prtc_pmExitProcessMode) returns to detection with the protocol that had it (a Jabber stream
// restart, FTP after its failed calls), is processed again when that protocol recognises it
// again, and is forwarded for good once it answers prtc_dcProtocolUnknown. Everything is
// recorded for the report.
//
// The worker of the connection calls Start, Data, Gap and Finish one at a time; the library may
// call back from its own threads at any time, so the recorded state is guarded by a mutex that is
// never held while the library is called.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection_record.h"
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
  // The chunk on which a protocol was recognised also goes to ConnectionProcess (and is not
  // forwarded by the host). Off: the host forwards every chunk it gave to detection.
  bool processDetectingChunk = false;
  size_t maxEvents = 100000;  // per connection; detection and transparency events always kept
};

class ReplayConnection {
 public:
  ReplayConnection(ConnectionMeta meta, const std::vector<PluginRuntime>& plugins,
                   ReplayPolicy& policy, const ConnectionSettings& settings,
                   const std::vector<SinkFactory*>& sinks);
  ~ReplayConnection();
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

  enum class State { Idle, Detecting, Processing, Forwarding, Blocked, Closed };
  State CurrentState() const;

 private:
  void Release(Slot& slot);                 // ConnectionDone for a protocol's connection
  void Deliver(int32_t side, std::string_view bytes, bool byLibrary);  // lock held
  void AddEvent(Event event, bool always = false);                     // lock held
  void AddViolation(std::string text);                                  // lock held
  void FollowProcessMode();                                             // worker

  const std::vector<PluginRuntime>& m_plugins;
  ReplayPolicy& m_policy;
  ConnectionSettings m_settings;
  std::vector<SinkFactory*> m_sinkFactories;
  std::vector<std::unique_ptr<ConnectionSink>> m_sinks;
  std::vector<Slot> m_slots;
  std::vector<uint16_t> m_serverAddress16;  // zero-terminated UTF-16 for the info block
  std::vector<uint16_t> m_externalAddress16;

  mutable std::mutex m_mutex;
  ConnectionRecord m_record;
  TransparencyCheck m_transparency;
  State m_state = State::Idle;
  int m_winner = -1;
  uint32_t m_lastMode = 0;
  uint64_t m_detectCalls = 0;
  int32_t m_callDirection = 0;  // side of the chunk in ConnectionProcess, 0 outside a call
  double m_time = 0;            // capture time of the chunk being handled
};

struct ReplayConnection::Slot {
  ReplayConnection* owner = nullptr;
  size_t plugin = 0;
  void* connection = nullptr;
  // Returned: owned the connection, gave it up and is asked again; GaveUp: then answered
  // unknown, kept until the connection closes.
  enum class Role { Undecided, Out, Winner, Returned, GaveUp } role = Role::Out;
  bool Owns() const { return role == Role::Winner || role == Role::Returned || role == Role::GaveUp; }
};

const char* StateName(ReplayConnection::State state);

}  // namespace prtc::replay
