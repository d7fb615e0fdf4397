// The host's handling of one intercepted connection, the same for every host of the project (the
// host simulator, prtc-replay and prtc-gate): ConnectionInit of every protocol, detection chunk by
// chunk until one protocol recognises the connection (the host forwards what it gave to
// detection; the other protocols are released with ConnectionDone), then processing, where only
// what the library hands to SendBack is delivered. prtc_pmExitProcessMode returns the connection
// to detection with the protocol that had it (a Jabber stream restart, FTP after its failed
// calls), which processes it again once it recognises it again; its prtc_dcProtocolUnknown hands
// the connection to the host for good (with return to detection off, the exit does at once).
// prtc_pmDataBlocked makes the host drop what comes. Finish calls ConnectionDone, the owner
// first so that what it still holds is delivered.
//
// One thread at a time drives a machine. The library may call back from threads of its own (the
// FTP keep-alive); Owns, CallSide and State may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "host/protocol_api.h"
#include "prtc/prtc.h"

namespace prtc::host {

enum class ConnectionState {
  Idle,        // before Start
  Detecting,   // chunks go to ConnectionDetect (also after prtc_pmExitProcessMode)
  Processing,  // detected: chunks go to ConnectionProcess
  Forwarding,  // no protocol has the connection: the host forwards chunks itself
  Blocked,     // prtc_pmDataBlocked: the host drops chunks
  Closed,      // ConnectionDone was called (or there was never a library connection to close)
};

const char* ConnectionStateName(ConnectionState state);

enum class FeedResult {
  NeedMoreData,  // detection undecided; the chunk was forwarded by the host
  Detected,      // detection succeeded on this chunk; the chunk was forwarded by the host
                 // (or processed, when the detecting chunk is processed)
  Unknown,       // detection said unknown; the chunk was forwarded by the host
  Processed,     // the chunk went to ConnectionProcess
  Forwarded,     // the host forwarded the chunk itself
  Dropped,       // the host dropped the chunk
  Closed,        // the connection is closed; nothing happened
};

// What the machine asks of its host and tells it. Called on the driving thread, with no lock of
// the machine held.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // The host passes a chunk on itself, to the side opposite the one it came from.
  virtual void Forward(int32_t toSide, std::string_view bytes) = 0;
  // Blocked: the host drops a chunk.
  virtual void Drop(int32_t fromSide, std::string_view bytes) = 0;
  // The process mode of the owning protocol's latest SendBack (0 before the first).
  virtual uint32_t ProcessMode() = 0;
  // ConnectionInit of protocol `index` returned `status`; `created`: it made a connection.
  virtual void Initialised(size_t index, int32_t status, bool created) {
    (void)index, (void)status, (void)created;
  }
  // A protocol's final detection answer (prtc_dcProtocolDetected or prtc_dcProtocolUnknown) after
  // `calls` detection calls on the connection. On detection the library is in process mode.
  virtual void Answered(size_t index, int32_t result, int32_t protocolId, uint64_t calls) {
    (void)index, (void)result, (void)protocolId, (void)calls;
  }
};

// One protocol the machine asks, with the host connection handed to its ConnectionInit (the
// first argument of every callback it makes).
struct MachineProtocol {
  const ProtocolApi* api = nullptr;
  void* pluginContext = nullptr;
  void* hostConnection = nullptr;
};

struct MachineCallbacks {
  GetConnectionInfo getInfo = nullptr;
  SendBack sendBack = nullptr;
  Analyze analyze = nullptr;
};

struct MachineSettings {
  // Off: prtc_pmExitProcessMode hands the connection to the host for good at once.
  bool returnToDetection = true;
  // The chunk a protocol was recognised on also goes to ConnectionProcess (and is not forwarded
  // by the host). A different host, for experiments; the library is written for the default.
  bool processDetectingChunk = false;
  // A protocol that answers unknown keeps its library connection until Finish (the host
  // simulator, whose tests look into it); by default it is released at once.
  bool keepUnknown = false;
};

class ConnectionMachine {
 public:
  ConnectionMachine(ConnectionHost& host, std::vector<MachineProtocol> protocols,
                    MachineCallbacks callbacks, MachineSettings settings);
  ~ConnectionMachine();  // Finish unless done
  ConnectionMachine(const ConnectionMachine&) = delete;
  ConnectionMachine& operator=(const ConnectionMachine&) = delete;

  // ConnectionInit of every protocol, in order.
  void Start();
  // One chunk as the host handles it (see ConnectionState).
  FeedResult Feed(int32_t side, std::string_view bytes);
  // ConnectionDone of every protocol still holding a connection, the owner first. Returns the
  // status of the first ConnectionDone (0 when there was none).
  int32_t Finish();

  // Single calls, for tests that drive the library step by step. Detect asks every undecided
  // protocol and forwards nothing; it returns detected, unknown (every protocol gave up) or
  // need-more-data. Process hands the chunk to the owner (to the first protocol before
  // detection) whatever the state, then follows the process mode.
  int32_t Detect(int32_t side, std::string_view bytes);
  int32_t Process(int32_t side, std::string_view bytes);

  // Applies the latest process mode: exit returns to detection (or forwarding), blocked blocks.
  // Feed and Finish do it first themselves (SendBack can come from another thread).
  void FollowProcessMode();

  ConnectionState State() const { return m_state.load(); }
  // The protocols (bit i: protocol i; every bit from 64 protocols on) the next Feed calls, once
  // the latest process mode is applied: the owner while processing, the undecided ones while
  // detecting, every one before Start, none when the host forwards or drops chunks itself.
  // On the driving thread.
  uint64_t FeedReach();
  // The protocols Finish calls: those holding a connection.
  uint64_t FinishReach() const;
  // The protocol may deliver: it owns the connection now or gave it up and still holds it.
  bool Owns(size_t index) const;
  // Side of the chunk in ConnectionProcess; 0 outside a call.
  int32_t CallSide() const { return m_callSide.load(); }
  size_t Protocols() const { return m_slots.size(); }
  void* Connection(size_t index) const { return m_slots[index].connection; }
  int32_t InitStatus(size_t index) const { return m_slots[index].initStatus; }
  // Protocol id and result written by the latest detection call.
  int32_t ProtocolId() const { return m_protocolId; }
  int32_t LastDetectResult() const { return m_lastDetectResult; }

 private:
  // Out: never had or no longer has a say; Returned: owned the connection, gave it up and is
  // asked again; GaveUp: then answered unknown, its connection kept until Finish.
  enum class Role { Out, Undecided, Winner, Returned, GaveUp };
  struct Slot {
    MachineProtocol protocol;
    void* connection = nullptr;
    int32_t initStatus = 0;
    std::atomic<Role> role{Role::Out};
  };

  int32_t AskProtocols(int32_t side, std::string_view bytes);
  int32_t AskOwner(int32_t side, std::string_view bytes);
  size_t OwnerIndex() const;
  int32_t CallProcess(Slot& slot, int32_t side, std::string_view bytes);
  int32_t Release(Slot& slot);
  void Forward(int32_t side, std::string_view bytes);

  ConnectionHost& m_host;
  std::vector<Slot> m_slots;  // sized once: the slots never move (callbacks read their roles)
  MachineCallbacks m_callbacks;
  MachineSettings m_settings;
  std::atomic<ConnectionState> m_state{ConnectionState::Idle};
  std::atomic<int32_t> m_callSide{0};
  int m_winner = -1;
  uint64_t m_detectCalls = 0;
  int32_t m_protocolId = -1;
  int32_t m_lastDetectResult = prtc_dcNeedMoreData;
};

}  // namespace prtc::host
