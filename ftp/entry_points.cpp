// The six exports of the FTP protocol. ConnectionInit asks the host about the connection and
// decides between a predicted data connection and a possible control connection.
#include <memory>

#include "frame/entry_points.h"
#include "ftp/connection_info.h"
#include "ftp/control_connection.h"
#include "ftp/data_connection.h"
#include "ftp/keep_alive.h"
#include "ftp/prediction_base.h"

namespace prtc::ftp {

namespace {

constexpr LogChannel kLog = LogChannel::Ftp;

// The data-connection case of ConnectionInit: a connection that a prediction expects becomes a
// data connection bound to it. Null when no prediction expects it.
std::unique_ptr<ProtocollerContext> BindDataConnection(FtpPluginContext* plugin, void* hostConnection,
                                                       const FtpConnectionInfo& info) {
  return TryBindDataConnection(plugin, hostConnection, info.address, info.port, info.clientPid,
                               info.maxMilliseconds, info.maxSize);
}

std::unique_ptr<ProtocollerContext> CreateControlConnection(FtpPluginContext* plugin,
                                                            void* hostConnection,
                                                            const FtpConnectionInfo& info) {
  PRTC_LOG(kLog, "INIT CONNECTION: Prediction was not found at all\n");
  PRTC_LOG(kLog, "INIT CONNECTION: This connection is unknown. This may be Control-Connection\n");
  auto connection = std::make_unique<FtpControlConnection>(hostConnection, plugin);
  if (!info.address.empty() && info.port != 0) {
    connection->SetServer(info.address, info.port);
    PRTC_LOG(kLog, "INIT CONNECTION: Control-Connection main settings are saved (IP and Port)\n");
  }
  if (info.externalAddress) {
    connection->m_externalAddress = *info.externalAddress;
    PRTC_LOG(kLog, "INIT CONNECTION: External IP is extracted. Result: ", *info.externalAddress, "\n");
  } else {
    PRTC_LOG(kLog, "INIT CONNECTION: No extrenal IP has been supplied\n");
  }
  connection->m_clientPid = info.clientPid;
  PRTC_LOG(kLog, "INIT CONNECTION: Process ID is saved (", info.clientPid, ")\n");
  return connection;
}

int32_t ConnectionInit(void* pluginContext, void* hostConnection, GetConnectionInfo getInfo,
                       void** connection) {
  // Every path that creates no connection leaves null behind: a host need not null it first.
  if (connection != nullptr) *connection = nullptr;
  if (pluginContext == nullptr) PRTC_LOG(kLog, "INIT CONNECTION: Warning! Plugin Context is Empty!\n");
  PRTC_LOG(kLog, "INIT CONNECTION: Extracting Self-Connection Information\n");
  FtpConnectionInfo info;
  const int32_t status = ReadConnectionInfo(hostConnection, getInfo, info);
  if (status != 0) return status;
  if (!info.haveAddress) return 0;
  PRTC_LOG(kLog, "INIT CONNECTION: Looking for a prediction: [IP: ", info.address, "; Port: ", info.port,
           "]\n");
  auto* base = static_cast<PluginContext*>(pluginContext);
  if (base == nullptr || base->m_kind != kPluginKindFtp || connection == nullptr) {
    PRTC_LOG(kLog, "INIT CONNECTION: Error! Protocoller Context was not extracted properly! Unabe to "
                   "handle this connection as FTP\n");
    return -1;
  }
  auto* plugin = static_cast<FtpPluginContext*>(base);
  PRTC_LOG(kLog, "INIT CONNECTION: Generating Predictions Base Dump for ", plugin->PredictionCount(),
           " records\n");
  PRTC_LOG(kLog, "INIT CONNECTION: START PREDICTIONS BASE DUMP:\n", plugin->DumpPredictionsBase());
  PRTC_LOG(kLog, "INIT CONNECTION: END PREDICTIONS BASE DUMP\n");

  std::unique_ptr<ProtocollerContext> created;
  try {
    created = BindDataConnection(plugin, hostConnection, info);
    if (!created) created = CreateControlConnection(plugin, hostConnection, info);
    PRTC_LOG(kLog, "INIT CONNECTION: Plugin Context has been found - add active connection\n");
    plugin->AddConnection(created.get());
  } catch (...) {
    // No memory for the connection: the host handles it without us.
    return -1;
  }
  *connection = created.release();
  PRTC_LOG(kLog, "INIT CONNECTION: Connection is initialized\n");
  return 0;
}

int32_t ConnectionDone(void* connection, SendBack sendBack, Analyze analyze) {
  PRTC_LOG(kLog, "DONE CONNECTION: Trying to determine, is it FTP Connection?\n");
  if (connection == nullptr) {
    PRTC_LOG(kLog, "DONE CONNECTION: Error! Incorrect plugin context is passed in\n");
    return -1;
  }
  std::unique_ptr<ProtocollerContext> owned(static_cast<ProtocollerContext*>(connection));
  auto* plugin = static_cast<FtpPluginContext*>(
      owned->m_pluginContext != nullptr && owned->m_pluginContext->m_kind == kPluginKindFtp
          ? owned->m_pluginContext
          : nullptr);
  if (plugin == nullptr) PRTC_LOG(kLog, "DONE CONNECTION: Warning! Can not extract FTP-Protocoller Context\n");
  owned->Cleanup(2, sendBack, analyze);
  owned.reset();
  if (plugin != nullptr) {
    PRTC_LOG(kLog, "DONE CONNECTION: START PREDICTIONS BASE DUMP:\n", plugin->DumpPredictionsBase());
    PRTC_LOG(kLog, "DONE CONNECTION: END PREDICTIONS BASE DUMP\n");
  }
  PRTC_LOG(kLog, "DONE CONNECTION: All operations are completed\n");
  return 0;
}

}  // namespace

}  // namespace prtc::ftp

extern "C" {

PRTC_API int32_t PRTC_CALL prtc_ftp_Init(const uint8_t* logFlag, void** pluginContext,
                                         void** reallocateBuffer) {
  return ::prtc::frame::InitEntry<::prtc::ftp::FtpPluginContext>(::prtc::LogChannel::Ftp, logFlag,
                                                                 pluginContext, reallocateBuffer);
}

PRTC_API int32_t PRTC_CALL prtc_ftp_Done(void* pluginContext) {
  ::prtc::frame::DoneEntry(pluginContext);
  ::prtc::ftp::StopKeepAlive();
  return 0;
}

PRTC_API int32_t PRTC_CALL prtc_ftp_ConnectionInit(void* pluginContext, void* hostConnection,
                                                   GetConnectionInfo getInfo, void** connection) {
  try {
    return ::prtc::ftp::ConnectionInit(pluginContext, hostConnection, getInfo, connection);
  } catch (...) {
    // No memory to read the connection information: the host handles the connection without us.
    if (connection != nullptr) *connection = nullptr;
    return -1;
  }
}

PRTC_API int32_t PRTC_CALL prtc_ftp_ConnectionDetect(void* connection, int32_t direction,
                                                     const uint8_t* data, uint32_t size,
                                                     int32_t* protocolIdOut, int32_t* result) {
  return ::prtc::frame::DetectEntry(connection, direction, data, size, protocolIdOut, result,
                                    prtc_piFtp);
}

PRTC_API int32_t PRTC_CALL prtc_ftp_ConnectionProcess(void* connection, int32_t direction,
                                                      const uint8_t* data, uint32_t size,
                                                      SendBack sendBack, Analyze analyze) {
  return ::prtc::frame::ProcessEntry(connection, direction, data, size, sendBack, analyze);
}

PRTC_API int32_t PRTC_CALL prtc_ftp_ConnectionDone(void* connection, SendBack sendBack,
                                                   Analyze analyze) {
  return ::prtc::ftp::ConnectionDone(connection, sendBack, analyze);
}

}  // extern "C"
