#include "host/callbacks.h"

#include "host/host_connection.h"

namespace prtc::host {

// A null handle is answered like a failing host: -1, nothing recorded.
int32_t PRTC_CALL GetConnectionInfoCallback(void* hostConnection, ConnectionInfoBlock* block) {
  if (hostConnection == nullptr) return -1;
  return static_cast<HostConnection*>(hostConnection)->OnGetConnectionInfo(block);
}

int32_t PRTC_CALL SendBackCallback(void* hostConnection, uint32_t processMode, int32_t side,
                                   const uint8_t* data, uint32_t length, uint32_t reserved) {
  if (hostConnection == nullptr) return -1;
  return static_cast<HostConnection*>(hostConnection)
      ->OnSendBack(processMode, side, data, length, reserved);
}

int32_t PRTC_CALL AnalyzeCallback(void* hostConnection, int32_t direction, void* record,
                                  uint32_t recordSize, uint32_t reserved) {
  if (hostConnection == nullptr) return 0;
  return static_cast<HostConnection*>(hostConnection)
      ->OnAnalyze(direction, record, recordSize, reserved);
}

}  // namespace prtc::host
