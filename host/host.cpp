#include "host/host.h"

#include "host/callbacks.h"

namespace prtc::host {

// The host simulator's side of the state machine: what the host forwards or drops itself is
// recorded on the HostConnection, whose latest SendBack gives the process mode.
class ConnectionHandle::Session : public ConnectionHost {
 public:
  Session(Host& host, HostConnection& connection, MachineSettings settings)
      : m_connection(connection),
        m_machine(*this,
                  {MachineProtocol{&host.Api(), host.PluginContext(), &connection}},
                  MachineCallbacks{&GetConnectionInfoCallback, &SendBackCallback,
                                   &AnalyzeCallback},
                  settings) {}

  ConnectionMachine& Machine() { return m_machine; }

  void Forward(int32_t toSide, std::string_view bytes) override {
    m_connection.RecordHostForwarded(toSide, bytes);
  }
  void Drop(int32_t fromSide, std::string_view bytes) override {
    m_connection.RecordHostDropped(fromSide, bytes);
  }
  uint32_t ProcessMode() override { return m_connection.LastProcessMode(); }
  void Answered(size_t, int32_t result, int32_t, uint64_t) override {
    if (result == prtc_dcProtocolDetected) m_connection.NoteDetected();
  }

 private:
  HostConnection& m_connection;
  ConnectionMachine m_machine;
};

ConnectionHandle::ConnectionHandle() = default;

ConnectionHandle::ConnectionHandle(ConnectionHandle&& other) noexcept {
  *this = std::move(other);
}

ConnectionHandle& ConnectionHandle::operator=(ConnectionHandle&& other) noexcept {
  if (this == &other) return *this;
  if (m_host != nullptr) m_host->Close(*this);
  connection = std::exchange(other.connection, nullptr);
  initStatus = other.initStatus;
  protocolId = other.protocolId;
  lastDetectResult = other.lastDetectResult;
  state = std::exchange(other.state, ConnectionState::Closed);
  hostConnection = std::exchange(other.hostConnection, nullptr);
  m_host = std::exchange(other.m_host, nullptr);
  m_session = std::move(other.m_session);
  return *this;
}

ConnectionHandle::~ConnectionHandle() {
  if (m_host != nullptr) m_host->Close(*this);
}

void ConnectionHandle::Mirror() {
  if (!m_session) return;
  const ConnectionMachine& machine = m_session->Machine();
  connection = machine.Connection(0);
  protocolId = machine.ProtocolId();
  lastDetectResult = machine.LastDetectResult();
  state = machine.State();
}

Host::Host(const ProtocolApi& api, const uint8_t* logFlag) : m_api(api) {
  void* realloc = nullptr;
  m_initResult = m_api.Init(logFlag, &m_pluginContext, &realloc);
  // Init hands out a function address through a void* variable.
  m_realloc = reinterpret_cast<ReallocateBufferProc>(realloc);
}

Host::~Host() { m_api.Done(m_pluginContext); }

ConnectionHandle Host::Connect(HostConnection& hostConnection) {
  if (hostConnection.Reallocate() == nullptr) hostConnection.SetReallocate(m_realloc);
  ConnectionHandle handle;
  handle.hostConnection = &hostConnection;
  MachineSettings settings;
  settings.returnToDetection = m_returnToDetection;
  settings.keepUnknown = true;  // tests look into the library's connection after it gave up
  handle.m_session = std::make_unique<ConnectionHandle::Session>(*this, hostConnection, settings);
  ConnectionMachine& machine = handle.m_session->Machine();
  machine.Start();
  handle.initStatus = machine.InitStatus(0);
  handle.Mirror();
  if (handle.connection != nullptr) handle.m_host = this;
  return handle;
}

int32_t Host::Detect(ConnectionHandle& handle, int32_t direction, std::string_view bytes) {
  if (!handle.m_session) return prtc_dcProtocolUnknown;
  const int32_t result = handle.m_session->Machine().Detect(direction, bytes);
  handle.Mirror();
  return result;
}

int32_t Host::Process(ConnectionHandle& handle, int32_t direction, std::string_view bytes) {
  if (!handle.m_session) return -1;
  const int32_t status = handle.m_session->Machine().Process(direction, bytes);
  handle.Mirror();
  return status;
}

int32_t Host::Close(ConnectionHandle& handle) {
  if (handle.m_host == nullptr) return 0;
  const int32_t status = handle.m_session->Machine().Finish();
  handle.Mirror();
  handle.connection = nullptr;
  handle.state = ConnectionState::Closed;
  handle.m_host = nullptr;
  return status;
}

FeedResult Host::Feed(ConnectionHandle& handle, int32_t direction, std::string_view bytes) {
  if (handle.hostConnection == nullptr || !handle.m_session) return FeedResult::Closed;
  const FeedResult result = handle.m_session->Machine().Feed(direction, bytes);
  handle.Mirror();
  return result;
}

FeedResult Host::Feed(ConnectionHandle& handle, int32_t direction, std::span<const uint8_t> bytes) {
  return Feed(handle, direction,
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<FeedResult> Host::RunDialogue(
    ConnectionHandle& handle, const std::vector<std::pair<int32_t, std::string>>& chunks) {
  std::vector<FeedResult> results;
  results.reserve(chunks.size());
  for (const auto& [direction, bytes] : chunks) results.push_back(Feed(handle, direction, bytes));
  return results;
}

}  // namespace prtc::host
