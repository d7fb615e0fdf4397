// One protocol plug-in under test, driven the way the host drives it: Init once, then per
// connection ConnectionInit, detection chunk by chunk, processing, ConnectionDone; Done last.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/connection_machine.h"
#include "host/host_connection.h"
#include "host/protocol_api.h"
#include "prtc/prtc.h"

namespace prtc::host {

class Host;

// The library's connection for one HostConnection, run by the host's state machine
// (ConnectionMachine); the public fields mirror the machine after every call of the Host.
// Move-only; closes the connection (ConnectionDone) when it goes out of scope still open, so
// declare it after its Host and HostConnection.
class ConnectionHandle {
 public:
  ConnectionHandle();
  ConnectionHandle(ConnectionHandle&& other) noexcept;
  ConnectionHandle& operator=(ConnectionHandle&& other) noexcept;
  ~ConnectionHandle();

  void* connection = nullptr;   // the library's protocoller context
  int32_t initStatus = 0;       // return value of ConnectionInit
  int32_t protocolId = -1;      // written by the latest detection call
  int32_t lastDetectResult = prtc_dcNeedMoreData;
  ConnectionState state = ConnectionState::Closed;
  HostConnection* hostConnection = nullptr;

 private:
  friend class Host;
  class Session;
  void Mirror();
  Host* m_host = nullptr;
  std::unique_ptr<Session> m_session;
};

class Host {
 public:
  // Calls Init with the log flag (null: leave the switch unchanged).
  explicit Host(const ProtocolApi& api, const uint8_t* logFlag = nullptr);

  // What the host does with a connection the library gave up (prtc_pmExitProcessMode): by
  // default it returns to detection (the host forwarding the chunks itself meanwhile), is
  // processed again when the protocol recognises it again, and is forwarded for good once the
  // protocol answers prtc_dcProtocolUnknown. Off: it is forwarded for good at once. Applies to
  // the connections made after the call.
  void SetReturnToDetection(bool on) { m_returnToDetection = on; }
  ~Host();  // Done
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const ProtocolApi& Api() const { return m_api; }
  void* PluginContext() const { return m_pluginContext; }
  ReallocateBufferProc Reallocate() const { return m_realloc; }
  int32_t InitResult() const { return m_initResult; }

  // ConnectionInit with GetConnectionInfoCallback; hands the connection the ReallocateBuffer of
  // Init unless it has one already. A null library connection gives a handle in state Forwarding.
  ConnectionHandle Connect(HostConnection& hostConnection);

  // Single calls. Detect updates the handle's state but forwards nothing; Process hands the chunk
  // to the library whatever the state.
  int32_t Detect(ConnectionHandle& handle, int32_t direction, std::string_view bytes);
  int32_t Process(ConnectionHandle& handle, int32_t direction, std::string_view bytes);
  // ConnectionDone with the callbacks; returns its result (0 when already closed).
  int32_t Close(ConnectionHandle& handle);

  // One chunk as the host handles it (see ConnectionState). Chunks the host forwards are
  // recorded on the HostConnection as host-forwarded deliveries to the opposite side.
  FeedResult Feed(ConnectionHandle& handle, int32_t direction, std::string_view bytes);
  FeedResult Feed(ConnectionHandle& handle, int32_t direction, std::span<const uint8_t> bytes);
  std::vector<FeedResult> RunDialogue(ConnectionHandle& handle,
                                      const std::vector<std::pair<int32_t, std::string>>& chunks);

 private:
  ProtocolApi m_api;
  void* m_pluginContext = nullptr;
  ReallocateBufferProc m_realloc = nullptr;
  int32_t m_initResult = 0;
  bool m_returnToDetection = true;
};

}  // namespace prtc::host
