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
#include "ftp/awaited_commands.h"
#include "ftp/command_parser.h"
#include "ftp/detection_dialogue.h"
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

class FtpControlConnection : public ProtocollerContext {
 public:
  FtpControlConnection(void* hostConnection, PluginContext* pluginContext);
  ~FtpControlConnection() override;

  int32_t DetectProcedure(int32_t direction, const uint8_t* data, uint32_t size, int32_t* protocolId,
                          bool processMode) override;
  // Empties the caches and follows the detection dialogue again (ReplayDetection).
  void Reset() override;
  // Delivers what is held back of both sides, except the bytes forwarded during detection.
  void DeliverHeldBack(SendBack sendBack) override;
  // Delivers what is still held back (an incomplete line) through `sendBack`.
  void Cleanup(int32_t mode, SendBack sendBack, Analyze analyze) override;

  // The server end of the connection, from the host's connection information.
  void SetServer(std::string_view address, uint16_t port);

  // The FTP plug-in context, or null when there is none (or it has gone).
  FtpPluginContext* Plugin() const;

  PredictionHandle m_prediction;
  Location m_currentUrl;
  // The command being read, or (while a reply is handled) the one the reply answers: the
  // replies it allows, what its reply settles and the value and text that go with it.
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
  // The code of the multi-line reply whose last line has not arrived; 0 outside one.
  uint16_t m_multiLineCode = 0;
  // Both sides' chunks of the detection calls, followed again once the connection is
  // recognised.
  DetectionDialogue m_dialogue;
  // The passive command (PASV or EPSV) the client sent during detection whose reply has not
  // come; kNone otherwise.
  PendingCommand m_detectedPassive = PendingCommand::kNone;

 protected:
  bool AdmitCall() override;
  ProcessOutcome Work(const uint8_t* data, uint32_t size) override;
  void OnExitProcessMode() override;

 private:
  // How one complete line was taken: understood, passed on without being understood, or
  // answered by the library (the chunk has been replaced by the reply).
  enum class Step { kParsed, kNotParsed, kReplied };

  // Where the line search of a side stands: the cut line it holds back has been searched for its
  // line feed over `searched` bytes; `skipping` passes a line longer than the hold-back cap on
  // unparsed up to its line feed.
  struct LineScan {
    uint32_t searched = 0;
    // Bytes at the start of the held ones that are complete lines of a held final reply.
    uint32_t lines = 0;
    bool skipping = false;
  };

  int32_t Detect(int32_t direction, std::string_view data);
  // What a detection call found among the server's replies: one of the awaited codes, another
  // code, where the judged replies end, and whether a cut reply is kept for the next chunk.
  struct RepliesJudged {
    bool accepted = false;
    bool refused = false;
    bool waits = false;
    size_t position = 0;
  };
  RepliesJudged JudgeReplies(int32_t direction, std::string_view data);
  // Moves the prognosis once for the call and recognises the dialogue when enough replies fit.
  int32_t SettleDetection(int32_t direction, const RepliesJudged& judged, size_t size);
  // The dialogue is recognised: the default data connection is predicted.
  int32_t Recognised();
  // Follows the recorded detection dialogue through the command and reply handling, without
  // sending, replacing or checking anything; each side's cut line then leads its processing.
  void ReplayDetection();
  // Within a process call: takes the line the side's detection bytes cut, once complete (its
  // start reached the peer already, so it is followed but not changed), delivers its rest and
  // removes it from the main data. False while the line is still cut (it is held back).
  bool TakeForwardedLine(int32_t direction);
  // Judges the client's command lines of a detection call; true when one parsed.
  bool DetectCommands(std::string_view data);
  ProcessOutcome Walk(int32_t direction, uint32_t held);
  // Queues the command line just read (its reply is awaited); `known`: it parsed as a command.
  void Await(bool known);
  // Takes the oldest awaited command as the one the next reply answers (none when empty).
  void TakeAwaited();
  Step ClientLine(std::string_view line);
  Step ClientCommand(std::string_view text);
  // `next`: where the line after it starts (the reply may have been replaced).
  Step ServerLine(std::string_view line, uint32_t position, uint32_t* next);
  void HoldBack(uint32_t position);
  // Holds the final transfer reply under way back from its first line, `position` being where
  // the walk stopped; false when there is none or it has outgrown the cap.
  bool HoldFinalReply(uint32_t position, LineScan& scan);
  // The walk reached a line without its end at `position`, `size` bytes before the main data's
  // end: it is held back, or passed on when it may not be held.
  void StopAtCutLine(uint32_t position, uint32_t size, LineScan& scan);
  Step Reply(std::string_view reply);
  Step UrlCheck(std::string_view verb);
  Step Rest();
  void Type();
  // The type of TYPE A or E with its optional second argument; -1 when it is not one.
  int32_t TextType() const;
  Step Stru();
  void Mode();
  void ServerReply();
  // The parts of ServerReply: the directory a PWD reply names, the transfer parameter a TYPE,
  // STRU or MODE reply confirms.
  void PwdReply(std::string_view text);
  void TransferParameterReply();
  // Points the prediction at the data address of a passive reply (`passive`: kPasv or kEpsv).
  void PredictPassive(PendingCommand passive, std::string_view text);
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
  // Bytes of the side's cache when the call began: they come first in the main data.
  uint32_t m_heldAtStart = 0;
  LineScan m_scan[2];      // client side, server side
  // Where the multi-line reply under way starts in the main data; kNoPosition when it began in
  // an earlier call (its first lines went to the client already).
  static constexpr uint32_t kNoPosition = UINT32_MAX;
  uint32_t m_multiLineStart = kNoPosition;
  // Following lines that reached their peer already (the detection dialogue, a line that
  // detection cut): state is updated, but nothing is sent, replaced or URL-checked.
  bool m_replaying = false;
  // Per side (client, server): bytes at the start of the side's cache that reached the peer
  // during detection (the start of a line detection cut).
  uint32_t m_forwardedCut[2] = {0, 0};
  // The multi-line reply under way is a final transfer reply, held back until its last line.
  bool m_holdingReply = false;
  AwaitedCommands m_awaited;
  // Entries the client call being walked has queued (its chunk may still be replaced).
  size_t m_awaitedThisCall = 0;
  std::string m_line;        // the Telnet reading of the command line being handled
  std::string m_joinedLine;  // a verb and the lines after its bare line feed (at most the cap)
};

}  // namespace prtc::ftp
