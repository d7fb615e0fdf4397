// The host's three C callbacks; their hostConnection argument is a HostConnection*.
#pragma once

#include <cstdint>

#include "prtc/prtc.h"

namespace prtc::host {

int32_t PRTC_CALL GetConnectionInfoCallback(void* hostConnection, ConnectionInfoBlock* block);
int32_t PRTC_CALL SendBackCallback(void* hostConnection, uint32_t processMode, int32_t side,
                                   const uint8_t* data, uint32_t length, uint32_t reserved);
int32_t PRTC_CALL AnalyzeCallback(void* hostConnection, int32_t direction, void* record,
                                  uint32_t recordSize, uint32_t reserved);

}  // namespace prtc::host
