#pragma once
// The FTP data connection: a connection that a prediction expected. It is recognised once the
// control connection has given the prediction its file (RETR); it decodes the transfer according
// to the prediction's structure and mode, hands the file to the host in a start block, regular
// blocks and a last block, applies the host's verdicts and delivers the received bytes to the
// client, holding data back within the host's caching limits.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/protocoller_context.h"
#include "ftp/keep_alive.h"
#include "ftp/prediction_base.h"
#include "ftp/transfer_decoder.h"

namespace prtc::ftp {

// A last block larger than this is covered by the keep-alive thread while it is analysed.
inline constexpr uint32_t kKeepAliveThreshold = 5120;
// Bytes the keep-alive thread delivers per period.
inline constexpr uint32_t kKeepAlivePiece = 10;

// Bytes forwarded during detection that a side keeps at least (the larger of this and the host's
// caching size, never more than the hold-back cap): a receive window's worth, what a server may
// send before the control connection's handling of the RETR activates the prediction.
inline constexpr uint32_t kForwardedKeepCap = 64u * 1024u;

// Verdicts of the host on content requests.
inline constexpr int32_t kVerdictBlocked = 1;
inline constexpr int32_t kVerdictIgnore = 2;

// The tag at the start of every SAnalyzeBlockFTP.
void FillFtpRecordTag(SAnalyzeBlockFTP& record);

class FtpDataConnection : public ProtocollerContext, public KeepAliveTarget, private RestartMarkerSink {
 public:
  FtpDataConnection(void* hostConnection, PluginContext* pluginContext);
  ~FtpDataConnection() override;

  int32_t DetectProcedure(int32_t direction, const uint8_t* data, uint32_t size, int32_t* protocolId,
                          bool processMode) override;
  void Cleanup(int32_t mode, SendBack sendBack, Analyze analyze) override;

  // Keep-alive thread: delivers the next piece of the held main data.
  void KeepAlivePulse(SendBack sendBack) override;

  FtpPluginContext* Plugin() const;
  bool NoCaching() const { return uint64_t(m_maxMilliseconds) + m_maxSize == 0; }

  int32_t m_structure = kStructureFile;
  int32_t m_mode = kModeStream;
  int32_t m_type = kTypeDefault;
  int64_t m_fileOffset = -1;
  int32_t m_blockKind = prtc_bkStart;
  PredictionHandle m_prediction;
  std::string m_url;
  bool b_TransferALL = false;
  uint32_t m_hostFileContext = 0;
  // Start of the current caching period (monotonic milliseconds).
  uint64_t m_startTime = 0;
  uint32_t m_maxMilliseconds = 0;
  uint32_t m_maxSize = 0;
  // While the host analyses a last block under the keep-alive thread: the bytes at the start
  // of m_data delivered already (by the host or by the thread), and the bytes behind them that
  // the call delivers.
  uint32_t m_sendOffset = 0;
  uint32_t m_sendLength = 0;
  // Decoded content of block and compressed mode and record structure.
  std::vector<uint8_t> m_decoded;
  // What the current process call has to tell the prediction (reused between calls).
  TransferUpdate m_update;

  // The file this connection carries a piece of (an entry of the received files), and its URL.
  uint32_t m_joinedFileId = 0;
  std::string m_joinedUrl;
  // File offset at which the current transfer started (the key of its received range).
  uint32_t m_transferStart = 0;

  // Per side (client, server): the bytes the host forwarded during detection (those that came
  // while the prediction waited for its RETR, and the chunk detection succeeded on), until the
  // next call; and the bytes beyond the keep cap that were not kept (a gap behind the kept ones).
  DataBuffer m_forwarded[2];
  uint64_t m_forwardedDropped[2] = {0, 0};
  // The side's installed forwarded bytes are followed by a gap: they are analysed alone, and the
  // rest of the transfer passes unanalysed.
  bool m_gapAfterForwarded[2] = {false, false};
  // The file's content has a gap: it is never reported whole (no closing last block).
  bool m_contentIncomplete = false;

 protected:
  bool AssembleCall(const uint8_t* data, uint32_t size) override;
  ProcessOutcome Work(const uint8_t* data, uint32_t size) override;
  void DeliverCall() override;
  void EndCall() override;
  void OnExitProcessMode() override;

 private:
  void OnRestartMarker(std::string_view marker, uint32_t fileOffset) override;

  // The call's look at its prediction and the checks before its chunk is assembled (false: the
  // connection is blocked and the call ends).
  bool AdmitChunk();
  // The call of the common chunk (stream mode, file structure, no caching, nothing held, the
  // file announced and its range claimed): the chunk is analysed and delivered where the host
  // has it, with no lock taken; false when the call must take the common path instead (then
  // nothing has been done).
  bool AnalyseInPlace(const uint8_t* data, uint32_t size);
  // What of the transfer allows AnalyseInPlace, as the last call left it (settled in EndCall).
  bool InPlaceTransfer() const;
  bool m_inPlaceReady = false;
  // The claim on this connection's range of its file (ReceivedFiles::AddOwnRange).
  ReceivedFiles::OwnRange m_ownRange;
  // The host's verdict on content: applied to the file and the connection.
  ProcessOutcome TakeVerdict(uint32_t fileId, int32_t verdict, uint32_t length);

  // The work of one process call on the older data of the main data, on the call's view of
  // its prediction.
  ProcessOutcome WorkOnOlder(const uint8_t* data, uint32_t size, const TransferView& view);
  // What the call read of its prediction.
  TransferView m_view;
  // Where the call's decoding resumes in the main data (0: from its start).
  uint32_t m_resumeAt = 0;
  // Bytes at the end of the main data that wait for the next call of their side: the newest
  // chunk of stream and deflate mode with caching, which waits behind the older data.
  uint32_t m_waiting = 0;
  // Holds the waiting bytes back (unless the call held everything back already).
  void HoldWaiting();
  // A side's bytes held back whole by the caching, with how far they were decoded: the next call
  // of that side decodes only what follows (m_decoded still holds the content before it).
  struct HeldDecoding {
    bool clientSide = false;
    uint32_t heldSize = 0;  // the side's cache as it was held; 0: nothing to resume
    uint32_t decoded = 0;
    TransferParameters parameters;
    int64_t fileOffset = 0;
  };
  HeldDecoding m_heldDecoding;
  // Where this call's decoding of the side's bytes resumes (0: from their start).
  uint32_t TakeHeldDecoding(bool clientSide, const TransferParameters& parameters);
  // Holds the main data back whole while the caching limits allow (true: the call ends here);
  // otherwise holds back only a cut unit and starts a new caching period. `older`: the bytes
  // before the waiting ones, which were decoded.
  bool HoldForCaching(const DecodeOutcome& decoded, uint32_t older);
  // Hands the decoded content to the host: the file's announcement, then its content.
  ProcessOutcome HandOverBeforeMalformed(const DecodeOutcome& decoded, uint32_t fileId);
  ProcessOutcome HandOver(const DecodeOutcome& decoded, uint32_t fileId);
  // The hold-back cap is at least the host's caching size plus the chunk of this call.
  void RaiseHoldBackCap(uint32_t chunk);
  // Keeps a chunk the host forwarded during detection, so that its content is analysed with the
  // next chunk of its side; it is never delivered again. The bytes that wait for the RETR are
  // kept up to ForwardedKeepCap; the chunk detection succeeds on is kept whole behind them.
  void KeepForwarded(int32_t direction, const uint8_t* data, uint32_t size, bool detectedChunk);
  uint32_t ForwardedKeepCap() const;
  // Puts the kept bytes in front of their side's held bytes, marked as forwarded (without memory
  // for them they go unanalysed: the client has them already).
  void InstallForwarded();
  // At the clean-up of a connection still in detection with kept bytes: a prediction activated
  // since (the whole transfer came before the RETR was followed) starts its transfer now.
  void DetectAtCleanup();
  // The content of the forwarded bytes before a gap goes to the host; the rest passes unanalysed.
  ProcessOutcome HandOverBeforeGap(const DecodeOutcome& decoded, uint32_t fileId);
  // The host's request on the file (no URL check) at the current file offset.
  SAnalyzeBlockFTP Request(uint32_t fileId, const std::string& url, const uint8_t* content,
                           uint32_t contentLength, int32_t blockKind) const;
  int32_t SendRequest(uint32_t fileId, const std::string& url, const uint8_t* content,
                      uint32_t contentLength, int32_t blockKind, bool coverWithKeepAlive);
  // Announces the file to the host with the start block unless another connection of the file
  // has; false when its content is not to be analysed (ignored, blocked, or whole already).
  bool AnnounceFile(uint32_t fileId);
  ProcessOutcome AnalyzeContent(uint32_t fileId, const uint8_t* content, uint32_t length);
  // The host blocked the file: nothing more goes to the client on this connection.
  void BlockTransfer(uint32_t fileId);
  // An end of file without content: an announced file gets an empty last block.
  void CloseFile(uint32_t fileId);
  void JoinFile(uint32_t fileId, const std::string& url);
  // Ends this connection's part in its file; the file's last connection closes an announced
  // file with an empty last block.
  void LeaveFile();
};

// prtc_ftp_ConnectionInit's data-connection case: looks the address up in the prediction base
// and, when a prediction expects the connection, returns a data connection bound to it (waiting,
// bounded, while only a candidate matches). Null when the connection is not predicted.
std::unique_ptr<FtpDataConnection> TryBindDataConnection(FtpPluginContext* plugin, void* hostConnection,
                                                         std::string_view address, uint16_t port,
                                                         uint32_t clientPid, uint32_t maxMilliseconds,
                                                         uint32_t maxSize);

}  // namespace prtc::ftp
