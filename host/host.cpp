#include "host/host.h"

#include "host/callbacks.h"

namespace prtc::host {
namespace {

const uint8_t* Data(std::string_view bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

uint32_t Size(std::string_view bytes) { return static_cast<uint32_t>(bytes.size()); }

bool IsSide(int32_t side) { return side == prtc_sdClient || side == prtc_sdServer; }

// A chunk from one side is delivered to the other.
void Forward(HostConnection& connection, int32_t direction, std::string_view bytes) {
  if (IsSide(direction)) connection.RecordHostForwarded(3 - direction, bytes);
}

}  // namespace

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
  return *this;
}

ConnectionHandle::~ConnectionHandle() {
  if (m_host != nullptr) m_host->Close(*this);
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
  handle.initStatus = m_api.ConnectionInit(m_pluginContext, &hostConnection,
                                           &GetConnectionInfoCallback, &handle.connection);
  if (handle.connection != nullptr) {
    handle.state = ConnectionState::Detecting;
    handle.m_host = this;
  } else {
    handle.state = ConnectionState::Forwarding;
  }
  return handle;
}

int32_t Host::Detect(ConnectionHandle& handle, int32_t direction, std::string_view bytes) {
  int32_t result = prtc_dcNeedMoreData;
  m_api.ConnectionDetect(handle.connection, direction, Data(bytes), Size(bytes),
                         &handle.protocolId, &result);
  handle.lastDetectResult = result;
  if (result == prtc_dcProtocolDetected) {
    handle.state = ConnectionState::Processing;
    if (handle.hostConnection != nullptr) handle.hostConnection->NoteDetected();
  }
  if (result == prtc_dcProtocolUnknown) handle.state = ConnectionState::Forwarding;
  return result;
}

int32_t Host::Process(ConnectionHandle& handle, int32_t direction, std::string_view bytes) {
  const int32_t status =
      m_api.ConnectionProcess(handle.connection, direction, Data(bytes), Size(bytes),
                              &SendBackCallback, &AnalyzeCallback);
  FollowProcessMode(handle);
  return status;
}

int32_t Host::Close(ConnectionHandle& handle) {
  if (handle.m_host == nullptr) return 0;
  const int32_t status =
      m_api.ConnectionDone(handle.connection, &SendBackCallback, &AnalyzeCallback);
  handle.connection = nullptr;
  handle.state = ConnectionState::Closed;
  handle.m_host = nullptr;
  return status;
}

void Host::FollowProcessMode(ConnectionHandle& handle) {
  if (handle.state != ConnectionState::Processing || handle.hostConnection == nullptr) return;
  const uint32_t mode = handle.hostConnection->LastProcessMode();
  if (mode == prtc_pmExitProcessMode) {
    handle.state = m_returnToDetection ? ConnectionState::Detecting : ConnectionState::Forwarding;
  }
  if (mode == prtc_pmDataBlocked) handle.state = ConnectionState::Blocked;
}

FeedResult Host::Feed(ConnectionHandle& handle, int32_t direction, std::string_view bytes) {
  if (handle.hostConnection == nullptr) return FeedResult::Closed;
  HostConnection& connection = *handle.hostConnection;
  // SendBack may have reported a mode change from another thread (FTP keep-alive).
  FollowProcessMode(handle);
  switch (handle.state) {
    case ConnectionState::Detecting: {
      const int32_t result = Detect(handle, direction, bytes);
      // Detection never delivers; the host passes the chunk on itself.
      Forward(connection, direction, bytes);
      if (result == prtc_dcProtocolDetected) return FeedResult::Detected;
      if (result == prtc_dcProtocolUnknown) return FeedResult::Unknown;
      return FeedResult::NeedMoreData;
    }
    case ConnectionState::Processing:
      Process(handle, direction, bytes);
      return FeedResult::Processed;
    case ConnectionState::Forwarding:
      Forward(connection, direction, bytes);
      return FeedResult::Forwarded;
    case ConnectionState::Blocked:
      connection.RecordHostDropped(direction, bytes);
      return FeedResult::Dropped;
    case ConnectionState::Closed:
      break;
  }
  return FeedResult::Closed;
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
