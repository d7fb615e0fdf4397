// The six entry points of one protocol, as the host sees them: plain C function pointers.
#pragma once

#include <cstdint>

#include "prtc/prtc.h"

namespace prtc::host {

struct ProtocolApi {
  const char* name = nullptr;  // "ftp", "icq", ...
  int32_t protocolId = -1;     // id the protocol reports on detection
  int32_t(PRTC_CALL* Init)(const uint8_t* logFlag, void** pluginContext,
                           void** reallocateBuffer) = nullptr;
  int32_t(PRTC_CALL* Done)(void* pluginContext) = nullptr;
  int32_t(PRTC_CALL* ConnectionInit)(void* pluginContext, void* hostConnection,
                                     GetConnectionInfo getInfo, void** connection) = nullptr;
  int32_t(PRTC_CALL* ConnectionDetect)(void* connection, int32_t direction, const uint8_t* data,
                                       uint32_t size, int32_t* protocolId,
                                       int32_t* result) = nullptr;
  int32_t(PRTC_CALL* ConnectionProcess)(void* connection, int32_t direction, const uint8_t* data,
                                        uint32_t size, SendBack sendBack,
                                        Analyze analyze) = nullptr;
  int32_t(PRTC_CALL* ConnectionDone)(void* connection, SendBack sendBack,
                                     Analyze analyze) = nullptr;
};

}  // namespace prtc::host

// Builds a ProtocolApi from the exported prtc_<p>_* entry points, e.g. PRTC_HOST_API(icq, prtc_piIcq).
#define PRTC_HOST_API(p, id)                                                            \
  ::prtc::host::ProtocolApi {                                                           \
    #p, (id), &prtc_##p##_Init, &prtc_##p##_Done, &prtc_##p##_ConnectionInit,           \
        &prtc_##p##_ConnectionDetect, &prtc_##p##_ConnectionProcess,                    \
        &prtc_##p##_ConnectionDone                                                      \
  }
