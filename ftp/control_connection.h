#pragma once
// The FTP control connection: recognises an FTP dialogue from commands and the replies that
// can answer them, then follows it line by line. It keeps the current location, checks every
// location the client walks to or retrieves with the host, refuses blocked ones and active
// mode itself, writes what it learns about the next transfer into its prediction, and holds
// the final transfer reply back until the data connection has finished.
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/detection_keeper.h"
#include "frame/protocoller_context.h"
#include "ftp/command_parser.h"
#include "ftp/location.h"
#include "ftp/prediction_base.h"

namespace prtc::ftp {

// The replies the library sends to the client itself.
inline constexpr std::string_view kReplyActiveMode =
    "500 PORT/EPRT (Active Mode/Extended Active Mode) is not supported. Use PASV/EPSV instead "
    "of this\r\n";
inline constexpr std::string_view kReplyPageStructure = "504 Unimplemented STRU type\r\n";
inline constexpr std::string_view kReplyDeflateRestart =
    "502 Command is not implemented for this mode (ZLib)\r\n";
inline constexpr std::string_view kReplyInvalidMarker = "501 Invalid or unknown marker\r\n";
inline constexpr std::string_view kReplyBlocked = "550 Resource is blocked by Sentorix\r\n";

// Verdict of a URL check that blocks the location.
inline constexpr int32_t kUrlVerdictBlocked = 1;

// The command whose reply is awaited.
enum class PendingCommand { kNone, kPwd, kType, kStru, kMode, kRest, kPasv, kEpsv, kCwd, kRein, kRetr };

class FtpControlConnection : public ProtocollerContext {
 public:
  FtpControlConnection(void* hostConnection, PluginContext* pluginContext);
  ~FtpControlConnection() override;

  int32_t DetectProcedure(int32_t direction, const uint8_t* data, uint32_t size, int32_t* protocolId,
                          bool processMode) override;
  int32_t ProcessProcedure(int32_t direction, const uint8_t* data, uint32_t size, SendBack sendBack,
                           Analyze analyze) override;
  // Delivers what is still held back (an incomplete line) through `sendBack`.
  void Cleanup(int32_t mode, SendBack sendBack, Analyze analyze) override;

  // The server end of the connection, from the host's connection information.
  void SetServer(std::string_view address, uint16_t port);

  // The FTP plug-in context, or null when there is none (or it has gone).
  FtpPluginContext* Plugin() const;

  PredictionHandle m_prediction;
  Location m_currentUrl;
  const uint16_t* m_lastReplyCodes;
  PendingCommand m_pendingCommand = PendingCommand::kNone;
  std::string m_pendingText;
  int32_t m_pendingValue = 0;
  std::string m_serverAddress;
  uint16_t m_serverPort = 0;
  std::string m_externalAddress;
  uint32_t m_clientPid = 0;
  int32_t m_prognosis = kInitialPrognosis;
  // Detection bytes of a reply or command line still cut.
  DetectionKeeper m_detection;

 protected:
  void OnExitProcessMode() override;

 private:
  enum class Step { kNext, kHeld, kMalformed, kReplied };

  int32_t Detect(int32_t direction, std::string_view data);
  // Judges the client's command lines of a detection call; true when one parsed.
  bool DetectCommands(std::string_view data);
  ProcessOutcome Walk(int32_t direction);
  Step ClientMessage(std::string_view rest, uint32_t position, uint32_t* consumed);
  Step ServerMessage(std::string_view rest, uint32_t position, uint32_t* consumed);
  Step HoldBack(bool clientSide, std::string_view rest, uint32_t position);
  Step Reply(std::string_view reply);
  Step UrlCheck(std::string_view verb);
  Step Rest();
  void Type();
  Step Stru();
  void Mode();
  void ServerReply();
  void RetrReply();
  // Replaces the reply being handled (at m_replyPosition) by `reply` within the main data.
  void ReplaceReply(std::string_view reply);
  // Delivers the replies before the one being handled, ahead of a wait for the data
  // connection: a client that reads the data only after the preliminary reply would otherwise
  // never let the transfer finish.
  void DeliverRepliesBefore(uint32_t position);
  void DropDeliveredPrefix();
  int32_t SendUrlCheck(const std::string& url);

  // Reused between messages so that a parse allocates nothing once warmed up.
  FtpCommand m_command;
  FtpResponse m_response;
  // Within one process call: where the reply being handled starts in m_data, and how many
  // bytes of m_data went to the client already.
  uint32_t m_replyPosition = 0;
  uint32_t m_deliveredPrefix = 0;
};

}  // namespace prtc::ftp
