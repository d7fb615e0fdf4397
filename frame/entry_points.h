#pragma once
// The generic logic behind the exported entry points. Each protocol's entry-point file
// forwards its six exports to these.
#include <cstdint>
#include <memory>
#include <new>

#include "frame/allocator.h"
#include "frame/diagnostics.h"
#include "frame/plugin_context.h"
#include "frame/protocoller_context.h"
#include "prtc/prtc.h"

namespace prtc::frame {

// Init: creates the plug-in context, hands out ReallocateBuffer, switches diagnostics.
template <class Plugin, class... Args>
int32_t InitEntry(LogChannel channel, const uint8_t* logFlag, void** pluginContext,
                  void** reallocateBuffer, Args&&... args) {
  if (pluginContext != nullptr) {
    try {
      *pluginContext = static_cast<PluginContext*>(
          std::make_unique<Plugin>(std::forward<Args>(args)...).release());
    } catch (...) {
      *pluginContext = nullptr;
    }
  }
  if (reallocateBuffer != nullptr) {
    *reallocateBuffer = reinterpret_cast<void*>(&ReallocateBuffer);
  }
  if (logFlag != nullptr) {
    try {
      Diag(channel).SetLogging(*logFlag != 0);
    } catch (...) {
      // No memory to switch the diagnostics: they stay as they were.
    }
  }
  return 0;
}

// Done: destroys the plug-in context; null is accepted.
int32_t DoneEntry(void* pluginContext);

// ConnectionInit of the protocols that need no connection information.
template <class Connection>
int32_t ConnectionInitEntry(void* pluginContext, void* hostConnection, void** connection) {
  if (connection == nullptr) return -1;
  try {
    *connection = static_cast<ProtocollerContext*>(
        std::make_unique<Connection>(hostConnection, static_cast<PluginContext*>(pluginContext))
            .release());
  } catch (...) {
    *connection = nullptr;
    return -1;
  }
  return 0;
}

// ConnectionDetect: argument checks, the protocol id and Reset on detection.
int32_t DetectEntry(void* connection, int32_t direction, const uint8_t* data, uint32_t size,
                    int32_t* protocolIdOut, int32_t* result, int32_t protocolId);

// ConnectionProcess: one function serves every protocol.
int32_t PRTC_CALL ProcessEntry(void* connection, int32_t direction, const uint8_t* data,
                               uint32_t size, SendBack sendBack, Analyze analyze);

// ConnectionDone of the instant-messaging protocols: delivers what is still held back, then
// destroys the connection.
int32_t DoneConnectionEntry(void* connection, SendBack sendBack, Analyze analyze);

}  // namespace prtc::frame

// Defines the six exports of a protocol whose connections need no connection information.
#define PRTC_DEFINE_SIMPLE_ENTRY_POINTS(p, Plugin, Connection, channel, protocolId, ...)          \
  extern "C" {                                                                                  \
  PRTC_API int32_t PRTC_CALL prtc_##p##_Init(const uint8_t* logFlag, void** pluginContext,      \
                                             void** reallocateBuffer) {                         \
    return ::prtc::frame::InitEntry<Plugin>(channel, logFlag, pluginContext, reallocateBuffer,  \
                                            ##__VA_ARGS__);                                     \
  }                                                                                             \
  PRTC_API int32_t PRTC_CALL prtc_##p##_Done(void* pluginContext) {                             \
    return ::prtc::frame::DoneEntry(pluginContext);                                             \
  }                                                                                             \
  PRTC_API int32_t PRTC_CALL prtc_##p##_ConnectionInit(void* pluginContext, void* hostConnection, \
                                                       GetConnectionInfo, void** connection) {  \
    return ::prtc::frame::ConnectionInitEntry<Connection>(pluginContext, hostConnection,        \
                                                          connection);                          \
  }                                                                                             \
  PRTC_API int32_t PRTC_CALL prtc_##p##_ConnectionDetect(void* connection, int32_t direction,   \
                                                         const uint8_t* data, uint32_t size,    \
                                                         int32_t* protocolIdOut, int32_t* result) { \
    return ::prtc::frame::DetectEntry(connection, direction, data, size, protocolIdOut, result, \
                                      protocolId);                                              \
  }                                                                                             \
  PRTC_API int32_t PRTC_CALL prtc_##p##_ConnectionProcess(void* connection, int32_t direction,  \
                                                          const uint8_t* data, uint32_t size,   \
                                                          SendBack sendBack, Analyze analyze) { \
    return ::prtc::frame::ProcessEntry(connection, direction, data, size, sendBack, analyze);   \
  }                                                                                             \
  PRTC_API int32_t PRTC_CALL prtc_##p##_ConnectionDone(void* connection, SendBack sendBack,     \
                                                       Analyze analyze) {                       \
    return ::prtc::frame::DoneConnectionEntry(connection, sendBack, analyze);                   \
  }                                                                                             \
  }
