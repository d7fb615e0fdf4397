#include "host/connection_machine.h"

#include <utility>

namespace prtc::host {
namespace {

const uint8_t* Data(std::string_view bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

uint32_t Size(std::string_view bytes) { return static_cast<uint32_t>(bytes.size()); }

bool IsSide(int32_t side) { return side == prtc_sdClient || side == prtc_sdServer; }

}  // namespace

const char* ConnectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::Idle: return "idle";
    case ConnectionState::Detecting: return "detecting";
    case ConnectionState::Processing: return "processing";
    case ConnectionState::Forwarding: return "forwarding";
    case ConnectionState::Blocked: return "blocked";
    case ConnectionState::Closed: return "closed";
  }
  return "?";
}

ConnectionMachine::ConnectionMachine(ConnectionHost& host, std::vector<MachineProtocol> protocols,
                                     MachineCallbacks callbacks, MachineSettings settings)
    : m_host(host), m_slots(protocols.size()), m_callbacks(callbacks), m_settings(settings) {
  for (size_t i = 0; i < protocols.size(); ++i) m_slots[i].protocol = protocols[i];
}

ConnectionMachine::~ConnectionMachine() {
  if (State() != ConnectionState::Idle) Finish();
}

bool ConnectionMachine::Owns(size_t index) const {
  if (index >= m_slots.size()) return false;
  const Role role = m_slots[index].role.load();
  return role == Role::Winner || role == Role::Returned || role == Role::GaveUp;
}

void ConnectionMachine::Start() {
  bool anyUndecided = false;
  for (size_t i = 0; i < m_slots.size(); ++i) {
    Slot& slot = m_slots[i];
    const ProtocolApi& api = *slot.protocol.api;
    void* connection = nullptr;
    slot.initStatus = api.ConnectionInit(slot.protocol.pluginContext, slot.protocol.hostConnection,
                                         m_callbacks.getInfo, &connection);
    slot.connection = connection;
    slot.role = connection != nullptr ? Role::Undecided : Role::Out;
    anyUndecided = anyUndecided || connection != nullptr;
    m_host.Initialised(i, slot.initStatus, connection != nullptr);
  }
  m_state = anyUndecided ? ConnectionState::Detecting : ConnectionState::Forwarding;
}

int32_t ConnectionMachine::Release(Slot& slot) {
  if (slot.connection == nullptr) return 0;
  const int32_t status = slot.protocol.api->ConnectionDone(slot.connection, m_callbacks.sendBack,
                                                           m_callbacks.analyze);
  slot.connection = nullptr;
  if (slot.role == Role::Undecided) slot.role = Role::Out;
  return status;
}

void ConnectionMachine::FollowProcessMode() {
  if (State() != ConnectionState::Processing) return;
  const uint32_t mode = m_host.ProcessMode();
  if (mode == prtc_pmExitProcessMode) {
    if (m_settings.returnToDetection && m_winner >= 0) {
      // Back to detection, asking only the protocol that gave the connection up.
      m_slots[static_cast<size_t>(m_winner)].role = Role::Returned;
      m_winner = -1;
      m_state = ConnectionState::Detecting;
    } else {
      m_state = ConnectionState::Forwarding;
    }
  }
  if (mode == prtc_pmDataBlocked) m_state = ConnectionState::Blocked;
}

int32_t ConnectionMachine::AskProtocols(int32_t side, std::string_view bytes) {
  ++m_detectCalls;
  bool anyUndecided = false;
  for (size_t i = 0; i < m_slots.size(); ++i) {
    Slot& slot = m_slots[i];
    const Role role = slot.role.load();
    if (role != Role::Undecided && role != Role::Returned) continue;
    int32_t protocolId = -1;
    int32_t result = prtc_dcNeedMoreData;
    slot.protocol.api->ConnectionDetect(slot.connection, side, Data(bytes), Size(bytes),
                                        &protocolId, &result);
    m_protocolId = protocolId;
    if (result == prtc_dcProtocolDetected) {
      slot.role = Role::Winner;
      m_winner = static_cast<int>(i);
      m_host.Answered(i, result, protocolId, m_detectCalls);
      // The others are released; the winner keeps the connection.
      for (Slot& other : m_slots) {
        if (other.role == Role::Undecided) Release(other);
      }
      m_state = ConnectionState::Processing;
      return result;
    }
    if (result == prtc_dcProtocolUnknown) {
      m_host.Answered(i, result, protocolId, m_detectCalls);
      if (role == Role::Returned) {
        // Its connection may still have work bound to it (an FTP data connection); it is
        // released with the connection.
        slot.role = Role::GaveUp;
      } else if (m_settings.keepUnknown) {
        slot.role = Role::Out;
      } else {
        Release(slot);
      }
      continue;
    }
    anyUndecided = true;
  }
  if (anyUndecided) return prtc_dcNeedMoreData;
  m_state = ConnectionState::Forwarding;
  return prtc_dcProtocolUnknown;
}

int32_t ConnectionMachine::Detect(int32_t side, std::string_view bytes) {
  bool askable = false;
  for (const Slot& slot : m_slots) {
    askable = askable || slot.role == Role::Undecided || slot.role == Role::Returned;
  }
  m_lastDetectResult = askable ? AskProtocols(side, bytes) : AskOwner(side, bytes);
  return m_lastDetectResult;
}

int32_t ConnectionMachine::AskOwner(int32_t side, std::string_view bytes) {
  // A single call outside detection asks the protocol holding the connection anyway.
  if (m_slots.empty()) return prtc_dcProtocolUnknown;
  const size_t index = OwnerIndex();
  Slot& slot = m_slots[index];
  if (slot.connection == nullptr) return prtc_dcProtocolUnknown;
  int32_t result = prtc_dcNeedMoreData;
  slot.protocol.api->ConnectionDetect(slot.connection, side, Data(bytes), Size(bytes),
                                      &m_protocolId, &result);
  if (result == prtc_dcProtocolDetected) {
    slot.role = Role::Winner;
    m_winner = static_cast<int>(index);
    m_state = ConnectionState::Processing;
  }
  if (result == prtc_dcProtocolUnknown) m_state = ConnectionState::Forwarding;
  if (result != prtc_dcNeedMoreData) m_host.Answered(index, result, m_protocolId, ++m_detectCalls);
  return result;
}

namespace {

uint64_t Bit(size_t index) { return index < 64 ? uint64_t{1} << index : ~uint64_t{0}; }

}  // namespace

uint64_t ConnectionMachine::FeedReach() {
  FollowProcessMode();
  uint64_t reach = 0;
  switch (State()) {
    case ConnectionState::Processing:
      return Bit(static_cast<size_t>(m_winner));
    case ConnectionState::Detecting:
      // The protocols asked (and those released when one of them answers), or the owner alone.
      for (size_t i = 0; i < m_slots.size(); ++i) {
        const Role role = m_slots[i].role.load();
        if (role == Role::Undecided || role == Role::Returned) reach |= Bit(i);
      }
      return reach != 0 || m_slots.empty() ? reach : Bit(OwnerIndex());
    default:
      return 0;
  }
}

uint64_t ConnectionMachine::FinishReach() const {
  uint64_t reach = 0;
  for (size_t i = 0; i < m_slots.size(); ++i) {
    if (m_slots[i].connection != nullptr) reach |= Bit(i);
  }
  return reach;
}

size_t ConnectionMachine::OwnerIndex() const {
  if (m_winner >= 0) return static_cast<size_t>(m_winner);
  for (size_t i = 0; i < m_slots.size(); ++i) {
    if (Owns(i)) return i;
  }
  for (size_t i = 0; i < m_slots.size(); ++i) {
    if (m_slots[i].connection != nullptr) return i;
  }
  return 0;
}

int32_t ConnectionMachine::CallProcess(Slot& slot, int32_t side, std::string_view bytes) {
  m_callSide = side;
  const int32_t status = slot.protocol.api->ConnectionProcess(
      slot.connection, side, Data(bytes), Size(bytes), m_callbacks.sendBack, m_callbacks.analyze);
  m_callSide = 0;
  FollowProcessMode();
  return status;
}

int32_t ConnectionMachine::Process(int32_t side, std::string_view bytes) {
  if (m_slots.empty()) return -1;
  return CallProcess(m_slots[OwnerIndex()], side, bytes);
}

void ConnectionMachine::Forward(int32_t side, std::string_view bytes) {
  if (IsSide(side)) m_host.Forward(3 - side, bytes);
}

FeedResult ConnectionMachine::Feed(int32_t side, std::string_view bytes) {
  FollowProcessMode();
  switch (State()) {
    case ConnectionState::Detecting: {
      const int32_t result = Detect(side, bytes);
      if (result == prtc_dcProtocolDetected && m_settings.processDetectingChunk) {
        CallProcess(m_slots[static_cast<size_t>(m_winner)], side, bytes);
        return FeedResult::Detected;
      }
      // Detection never delivers; the host passes the chunk on itself.
      Forward(side, bytes);
      if (result == prtc_dcProtocolDetected) return FeedResult::Detected;
      if (result == prtc_dcProtocolUnknown) return FeedResult::Unknown;
      return FeedResult::NeedMoreData;
    }
    case ConnectionState::Processing:
      CallProcess(m_slots[static_cast<size_t>(m_winner)], side, bytes);
      return FeedResult::Processed;
    case ConnectionState::Forwarding:
      Forward(side, bytes);
      return FeedResult::Forwarded;
    case ConnectionState::Blocked:
      m_host.Drop(side, bytes);
      return FeedResult::Dropped;
    case ConnectionState::Idle:
    case ConnectionState::Closed:
      break;
  }
  return FeedResult::Closed;
}

int32_t ConnectionMachine::Finish() {
  if (State() == ConnectionState::Closed) return 0;
  FollowProcessMode();
  bool first = true;
  int32_t status = 0;
  auto release = [&](Slot& slot) {
    if (slot.connection == nullptr) return;
    const int32_t done = Release(slot);
    if (first) status = done;
    first = false;
  };
  // The owner first, so that what it still holds is delivered; then any protocol still asked.
  for (size_t i = 0; i < m_slots.size(); ++i) {
    if (Owns(i)) release(m_slots[i]);
  }
  for (Slot& slot : m_slots) release(slot);
  m_state = ConnectionState::Closed;
  return status;
}

}  // namespace prtc::host
