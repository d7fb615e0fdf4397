#include "ftp/data_connection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "frame/diagnostics.h"
#include "platform/clock.h"
#include "platform/lock.h"

namespace prtc::ftp {

namespace {

constexpr LogChannel kLog = LogChannel::Ftp;

// Log sites of the per-chunk path: the switch is read once per call into `logOn`.
#define DC_LOG(...)                               \
  do {                                            \
    if (logOn) PRTC_LOG(kLog, __VA_ARGS__);       \
  } while (0)
#define DC_DUMP(tag)                              \
  do {                                            \
    if (logOn) PRTC_DUMP(kLog, tag);              \
  } while (0)

// Keeps a connection registered with the keep-alive thread for the duration of a scope.
class KeepAliveScope {
 public:
  KeepAliveScope(KeepAliveTarget* target, SendBack sendBack, bool active)
      : m_target(active ? target : nullptr) {
    if (m_target != nullptr) RegisterKeepAlive(m_target, sendBack);
  }
  ~KeepAliveScope() {
    if (m_target != nullptr) UnregisterKeepAlive(m_target);
  }
  KeepAliveScope(const KeepAliveScope&) = delete;
  KeepAliveScope& operator=(const KeepAliveScope&) = delete;

 private:
  KeepAliveTarget* m_target;
};

// An empty record with its tag.
constexpr SAnalyzeBlockFTP TaggedRecord() {
  SAnalyzeBlockFTP record{};
  constexpr char kTag[] = "SAnalyzeBlockFTP";
  for (size_t i = 0; i + 1 < sizeof(kTag); ++i) record.tag[1 + i] = uint8_t(kTag[i]);
  return record;
}
constexpr SAnalyzeBlockFTP kTaggedRecord = TaggedRecord();

}  // namespace

void FillFtpRecordTag(SAnalyzeBlockFTP& record) {
  std::memcpy(record.tag, kTaggedRecord.tag, sizeof(record.tag));
}

FtpDataConnection::FtpDataConnection(void* hostConnection, PluginContext* pluginContext)
    : ProtocollerContext(hostConnection, pluginContext, kLog) {}

FtpDataConnection::~FtpDataConnection() {
  // Registrations end with their Analyze call; this only guards against a pass in progress.
  UnregisterKeepAlive(this);
  if (FtpPluginContext* plugin = Plugin()) {
    m_prediction.Reset();
    plugin->RemoveConnection(this);
  } else {
    m_prediction.Abandon();  // the predictions went with the plug-in context
  }
}

FtpPluginContext* FtpDataConnection::Plugin() const {
  if (m_pluginContext == nullptr || m_pluginContext->m_kind != kPluginKindFtp) return nullptr;
  return static_cast<FtpPluginContext*>(m_pluginContext);
}

int32_t FtpDataConnection::DetectProcedure(int32_t direction, const uint8_t* data, uint32_t size,
                                           int32_t*, bool processMode) {
  PRTC_LOG(kLog, "DATA CONNECTION DETECTOR: Detection", processMode ? " (Process Mode ON)\n" : "\n");
  PRTC_DUMP(kLog, "DC\\DETECT");
  PRTC_LOG(kLog, "DATA CONNECTION DETECTOR: This data is on the predicted connection\n");
  PRTC_LOG(kLog, "DATA CONNECTION DETECTOR: Is the prediction for this connection activated?\n");
  int32_t result = prtc_dcNeedMoreData;
  m_inPlaceReady = false;
  try {
    FtpPluginContext* plugin = Plugin();
    if (plugin == nullptr || m_prediction == nullptr) return prtc_dcNeedMoreData;
    TransferStart start = plugin->BeginTransfer(m_prediction);
    if (!start.started) {
      // The host forwards the chunk; its content is analysed once the RETR activates the transfer.
      if (!processMode) KeepForwarded(direction, data, size, false);
      return prtc_dcNeedMoreData;
    }
    PRTC_LOG(kLog, "DATA CONNECTION DETECTOR: Yes, continue detection...\n");
    // Whether this connection announces the file is settled when its content comes: a piece
    // of a file that other connections carry too announces it only when none has yet.
    PRTC_LOG(kLog, start.newFile ? "DATA CONNECTION DETECTOR: This is Start Block\n"
                                 : "DATA CONNECTION DETECTOR: This is Regular Block\n");
    m_blockKind = prtc_bkStart;
    PRTC_LOG(kLog, "DATA CONNECTION DETECTOR: Extracting all needed connection-information...\n");
    m_fileOffset = start.startOffset;
    m_transferStart = start.startOffset > 0 ? uint32_t(start.startOffset) : 0;
    m_structure = start.parameters.structure;
    m_mode = start.parameters.mode;
    m_type = start.parameters.type;
    m_url = std::move(start.url);
    m_view.generation = 0;  // read again for the new URL
    JoinFile(start.fileId, m_url);
    m_startTime = platform::MonotonicMs();
    PRTC_LOG(kLog, "DATA CONNECTION DETECTOR: Information is extracted\n");
    result = prtc_dcProtocolDetected;
    if (!processMode) {
      m_forwardedHeld[0] = 0;
      m_forwardedHeld[1] = 0;
      KeepForwarded(direction, data, size, true);
    }
  } catch (const std::bad_alloc&) {
    LogDetectException(true);
  } catch (...) {
    LogDetectException(false);
  }
  PRTC_LOG(kLog, "DATA CONNECTION DETECTOR: Data-connection detection is completed\n");
  return result;
}

bool FtpDataConnection::AdmitChunk() {
  PRTC_DUMP(kLog, "DC\\PROCESS");
  FtpPluginContext* plugin = Plugin();
  // The call's one look at the prediction; what the call has to tell it goes in one commit.
  if (plugin != nullptr) {
    plugin->RefreshTransfer(m_prediction, m_url, m_view);
  } else {
    m_view = TransferView{};
  }
  if (plugin != nullptr && m_prediction != nullptr && m_blockKind == prtc_bkLast && m_view.reinitialized) {
    // The session was reinitialised after this transfer: nothing more goes over the connection.
    plugin->ResetPredictionLocked(m_prediction, true, false);
    m_processMode = prtc_pmDataBlocked;
    ClearCache(true);
    ClearCache(false);
    return false;
  }
  return true;
}

bool FtpDataConnection::AssembleCall(const uint8_t* data, uint32_t size) {
  // The common chunk is analysed and delivered where the host has it, and the call ends here.
  if (m_inPlaceReady && AnalyseInPlace(data, size)) return false;
  m_inPlaceReady = false;
  if (!AdmitChunk()) return false;
  const bool clientSide = m_direction == Side::kClient;
  m_resumeAt = TakeHeldDecoding(clientSide, TransferParameters{m_structure, m_mode, m_type});
  InstallForwarded();
  RaiseHoldBackCap(data != nullptr ? size : 0);
  // A call without a chunk (the host's, or the clean-up's) works on what the side holds; a chunk
  // behind nothing held is worked on where the host has it (only what is held back is copied).
  return Assemble(data, size, ZeroFill(), true, true);
}

bool FtpDataConnection::AnalyseInPlace(const uint8_t* data, uint32_t size) {
  // Only the chunk itself: nothing held on its side, a hold-back cap it fits, no log to write
  // (the common call's log lines stay as they are), and a prediction that has not moved since.
  if (data == nullptr || size == 0 || size > HoldBackCap() || detail::LogOn(kLog) ||
      !Cache(m_direction == Side::kClient).Empty()) {
    return false;
  }
  // The plug-in context may have gone since (it takes the predictions and the files along).
  if (Plugin() == nullptr) return false;
  PredictionContext& prediction = *m_prediction.get();
  const uint32_t fileId = m_view.fileId;
  if (!FtpPluginContext::ViewCurrent(prediction, m_view) ||
      !ReceivedFiles::AddOwnRange(m_ownRange, fileId, m_transferStart, size)) {
    return false;
  }
  m_forwardedHeld[SideIndex(m_direction)] = 0;
  int32_t verdict = 0;
  bool requested = false;
  try {
    SAnalyzeBlockFTP record = Request(fileId, m_url, data, size, prtc_bkRegular);
    if (m_analyze != nullptr) verdict = m_analyze(m_hostConnection, m_direction, &record, sizeof(record), 0);
    requested = true;
  } catch (const std::bad_alloc&) {
    LogProcessException(true);
  } catch (...) {
    LogProcessException(false);
  }
  if (requested && verdict != kVerdictBlocked && verdict != kVerdictIgnore) {
    m_fileOffset += size;
    m_passCounter = 0;
    SendTo(OppositeSide(m_direction), data, size);
    FtpPluginContext::AddReceived(prediction, size);
    return true;
  }
  // A verdict that ends the analysis, or a request that failed: the call ends as the common one
  // does, on the chunk where it lies.
  Assemble(data, size, 0, false, true);
  SettleCall(requested ? TakeVerdict(fileId, verdict, size) : ProcessOutcome::kUndecided);
  DeliverCall();
  EndCall();
  return true;
}

ProcessOutcome FtpDataConnection::Work(const uint8_t* data, uint32_t size) {
  // Stream and deflate mode with caching: the newest chunk always waits behind the older data.
  const bool chunkWaits = m_mode != kModeBlock && m_mode != kModeCompressed && !NoCaching();
  m_waiting = chunkWaits ? size : 0;
  const ProcessOutcome outcome = WorkOnOlder(data, size, m_view);
  HoldWaiting();
  return outcome;
}

bool FtpDataConnection::InPlaceTransfer() const {
  return m_processMode == prtc_pmProcessModeOn && m_mode == kModeStream && m_structure == kStructureFile &&
         NoCaching() && m_blockKind == prtc_bkRegular && !b_TransferALL && m_prediction != nullptr &&
         m_view.generation != 0 && !m_view.urlEmpty && m_view.sameUrl && m_heldDecoding.heldSize == 0 &&
         m_forwarded[0].Empty() && m_forwarded[1].Empty() && m_forwardedDropped[0] == 0 &&
         m_forwardedDropped[1] == 0 && !m_gapAfterForwarded[0] && !m_gapAfterForwarded[1];
}

void FtpDataConnection::HoldWaiting() {
  const uint32_t waiting = std::exchange(m_waiting, 0);
  if (waiting > 0) HoldBackFrom(MainSize() - waiting);
}

void FtpDataConnection::DeliverCall() {
  const bool logOn = detail::LogOn(kLog);
  DC_LOG("DATA CONNECTION: Sending data back. State: [b_TransferALL: ", b_TransferALL ? "YES" : "NO",
         "; m_sendLength: ", MainSize() - std::min(DeliveredPrefix(), MainSize()), "]\n");
  if (MainSize() > DeliveredPrefix()) DC_DUMP("DC\\SENT BACK");
  FinishProcess();
}

void FtpDataConnection::EndCall() {
  // After the delivery: an end of file on a connection that may stay open releases the control
  // connection, which need not wait for the clean-up.
  FtpPluginContext* plugin = Plugin();
  m_inPlaceReady = InPlaceTransfer() && plugin != nullptr;
  if (plugin != nullptr) plugin->CommitTransfer(m_prediction, m_update);
  if (m_update.endOfFile) {
    PRTC_LOG(kLog, "DATA CONNECTION: EOF Marker was detetced. Synchronization waiting is disabled\n");
  }
  m_update.received = 0;
  if (m_update.endOfFile || m_update.contentBlocked || !m_update.markers.empty()) {
    m_update.endOfFile = false;
    m_update.contentBlocked = false;
    m_update.blockedUrl = {};
    m_update.markers.clear();
  }
}

ProcessOutcome FtpDataConnection::WorkOnOlder(const uint8_t* data, uint32_t size, const TransferView& view) {
  const bool logOn = detail::LogOn(kLog);
  const bool clientSide = m_direction == Side::kClient;
  DC_LOG("DATA CONNECTION: New data received. Extracting cache\n");
  // The older data: the bytes before the waiting ones, the forwarded prefix among them.
  const bool beforeGap = m_gapAfterForwarded[SideIndex(m_direction)];
  if (beforeGap) m_waiting = 0;  // what follows the gap goes on unanalysed
  const uint32_t older = beforeGap ? std::min(DeliveredPrefix(), MainSize()) : MainSize() - m_waiting;
  if (older == 0 || m_processMode != prtc_pmProcessModeOn) return ProcessOutcome::kDone;
  DC_LOG("DATA CONNECTION: Main data reallocated\n");
  if (b_TransferALL) return ProcessOutcome::kDone;

  FtpPluginContext* plugin = Plugin();
  if (plugin == nullptr || m_prediction == nullptr) return ProcessOutcome::kDone;
  uint32_t fileId = view.fileId;
  DC_LOG("DATA CONNECTION: Connection is not ignored by Sentorix\n",
         view.urlEmpty ? "" : "DATA CONNECTION: Self-URL is extracted from the prediction [",
         view.urlEmpty ? std::string() : plugin->GetUrl(m_prediction), view.urlEmpty ? "" : "]\n");
  if (view.urlEmpty) return ProcessOutcome::kDone;
  uint32_t resumeAt = m_resumeAt;
  if (!view.sameUrl || (m_blockKind == prtc_bkLast && fileId == 0)) {
    // A new RETR on a reused connection: the previous file is left, a new one starts.
    LeaveFile();
    resumeAt = 0;
    if (DetectProcedure(m_direction, data, size, nullptr, true) != prtc_dcProtocolDetected) {
      return ProcessOutcome::kDone;
    }
    fileId = m_joinedFileId;
  }
  DC_LOG("DATA CONNECTION: Extra EOF detection - EOF is not found\n");
  if (m_blockKind == prtc_bkLast) return ProcessOutcome::kUndecided;

  DC_LOG("DATA CONNECTION: Data block is regular\nDATA CONNECTION: Processing...\n");
  const TransferParameters current{m_structure, m_mode, m_type};
  if ((m_mode == kModeBlock || m_mode == kModeCompressed || m_structure == kStructureRecord) &&
      m_decoded.capacity() < m_data.Capacity()) {
    // The decoded content grows with the held bytes: its room follows the main data's, so that
    // it is copied on the same few growths (block-mode content is never longer than its input).
    m_decoded.reserve(m_data.Capacity());
  }
  const DecodeOutcome decoded = DecodeTransferData(MainBytes(), older, current,
                                                   uint32_t(m_fileOffset), this, m_decoded, resumeAt);
  if (beforeGap) return HandOverBeforeGap(decoded, fileId);
  if (decoded.result == DecodeResult::kMalformed) return HandOverBeforeMalformed(decoded, fileId);
  if (HoldForCaching(decoded, older)) {
    m_heldDecoding = HeldDecoding{clientSide, Cache(clientSide).Size(), decoded.consumed, current,
                                  m_fileOffset};
    return ProcessOutcome::kDone;
  }
  return HandOver(decoded, fileId);
}

uint32_t FtpDataConnection::TakeHeldDecoding(bool clientSide, const TransferParameters& parameters) {
  if (m_heldDecoding.heldSize == 0) return 0;
  const HeldDecoding held = std::exchange(m_heldDecoding, HeldDecoding{});
  // Only bytes held back whole by the previous call of this side resume, unchanged since: the
  // same cache, no forwarded bytes put in front of it, the same transfer and file offset.
  const bool same = held.heldSize != 0 && held.clientSide == clientSide && m_forwarded[0].Empty() && m_forwarded[1].Empty() &&
                    Cache(clientSide).Size() == held.heldSize && held.fileOffset == m_fileOffset &&
                    held.parameters.structure == parameters.structure &&
                    held.parameters.mode == parameters.mode && held.parameters.type == parameters.type;
  return same ? held.decoded : 0;
}

bool FtpDataConnection::HoldForCaching(const DecodeOutcome& decoded, uint32_t older) {
  // The clock is read only when there is caching to time.
  const bool caching = !NoCaching();
  const uint64_t elapsed = caching ? platform::MonotonicMs() - m_startTime : 0;
  PRTC_LOG(kLog, "DATA CONNECTION: Checking timeout of caching [MaxSize: ", m_maxSize, " bytes / ",
           older, " bytes; MaxMilliseconds: ", m_maxMilliseconds, " ms / ", elapsed, " ms]\n");
  const bool withinLimits =
      caching && !decoded.endOfFile && older < m_maxSize && elapsed < m_maxMilliseconds;
  const bool incomplete = decoded.result == DecodeResult::kIncomplete;
  if ((incomplete && (decoded.consumed == 0 || withinLimits)) ||
      (decoded.result == DecodeResult::kContent && withinLimits)) {
    PRTC_LOG(kLog, "DATA CONNECTION: No timeout is fired. Caching data-block that is just received\n");
    PRTC_DUMP(kLog, "DC\\CACHE_BLOCKS");
    // The waiting bytes go with the rest: the held storage is handed back without a copy.
    m_waiting = 0;
    HoldBackFrom(0);
    return true;
  }
  if (incomplete) {
    // The complete units go on now; only the cut one (and the waiting bytes behind it) waits for
    // the rest of its bytes.
    m_waiting = 0;
    HoldBackFrom(decoded.consumed);
  }
  PRTC_LOG(kLog, "DATA CONNECTION: Timeout is fired! Processing...\n");
  if (caching) m_startTime = platform::MonotonicMs();
  return false;
}

ProcessOutcome FtpDataConnection::HandOverBeforeMalformed(const DecodeOutcome& decoded, uint32_t fileId) {
  // The content before the malformed unit reaches the peer, so the host analyses it; the call
  // is undecided unless its verdict ended the transfer.
  if (decoded.contentLength == 0) return ProcessOutcome::kUndecided;
  DecodeOutcome before = decoded;
  before.result = DecodeResult::kContent;
  const ProcessOutcome analysed = HandOver(before, fileId);
  return m_processMode == prtc_pmProcessModeOn && !b_TransferALL ? ProcessOutcome::kUndecided : analysed;
}

ProcessOutcome FtpDataConnection::HandOverBeforeGap(const DecodeOutcome& decoded, uint32_t fileId) {
  m_gapAfterForwarded[SideIndex(m_direction)] = false;
  DecodeOutcome before = decoded;
  before.result = DecodeResult::kContent;
  before.endOfFile = decoded.endOfFile && decoded.result != DecodeResult::kMalformed;
  const ProcessOutcome analysed = HandOver(before, fileId);
  if (m_processMode == prtc_pmProcessModeOn && m_blockKind != prtc_bkLast && !b_TransferALL) {
    // The bytes after the gap cannot be placed in the file (nor decoded, in block and compressed
    // mode): the host has the file's start and is never told it is whole.
    PRTC_LOG(kLog, "DATA CONNECTION: Data forwarded during detection exceeded the keep cap: the rest of "
                   "the transfer is not analysed (File: ", m_url, ")\n");
    m_contentIncomplete = true;
    b_TransferALL = true;
  }
  return analysed;
}

ProcessOutcome FtpDataConnection::HandOver(const DecodeOutcome& decoded, uint32_t fileId) {
  // What the call delivers is the main data from here on.
  HoldWaiting();
  uint32_t contentLength = decoded.contentLength;
  if (m_blockKind == prtc_bkStart && !AnnounceFile(fileId)) contentLength = 0;
  if (decoded.endOfFile) {
    m_update.endOfFile = true;
    m_blockKind = prtc_bkLast;
    PRTC_LOG(kLog, "DATA CONNECTION: dbo_LastBlock flag is set\n");
  }
  if (m_processMode != prtc_pmProcessModeOn) return ProcessOutcome::kDone;
  if (contentLength > 0) return AnalyzeContent(fileId, decoded.content, contentLength);
  // The end of file came without content: the announced file is closed by an empty last block.
  if (m_blockKind == prtc_bkLast) CloseFile(fileId);
  return ProcessOutcome::kDone;
}

bool FtpDataConnection::AnnounceFile(uint32_t fileId) {
  FtpPluginContext* plugin = Plugin();
  ReceivedFiles& files = plugin->m_receivedFiles;
  uint32_t hostFileContext = 0;
  ReceivedFiles::State state = files.Announce(fileId, &hostFileContext);
  if (state == ReceivedFiles::State::kAnnouncing) {
    // Another connection's start block is with the host: its answer (the host's value of the
    // file, or ignore) comes before this piece's content.
    state = files.AwaitAnnouncement(fileId, &hostFileContext, plugin->m_dataWaitTimeoutMs.load());
  }
  switch (state) {
    case ReceivedFiles::State::kNew: {
      int32_t verdict = 0;
      try {
        PRTC_LOG(kLog, "DATA CONNECTION: Sending StartBlock service packet to Sentorix (File: ", m_url, ")\n");
        verdict = SendRequest(fileId, m_url, nullptr, 0, prtc_bkStart, false);
      } catch (...) {
        files.SetState(fileId, ReceivedFiles::State::kNew);  // no connection waits for it in vain
        throw;
      }
      if (verdict == kVerdictIgnore) {
        PRTC_LOG(kLog, "DATA CONNECTION: Sentorix has decided to ignore this connection (Start Block). "
                       "Send all data from this connection directly to the client\n");
        files.SetState(fileId, ReceivedFiles::State::kIgnored);
        b_TransferALL = true;
        return false;
      }
      files.Announced(fileId, m_hostFileContext);
      break;
    }
    case ReceivedFiles::State::kAnnouncing:  // not answered in time: the content goes on
      break;
    case ReceivedFiles::State::kAnnounced:
      m_hostFileContext = hostFileContext;
      break;
    case ReceivedFiles::State::kIgnored:
      b_TransferALL = true;
      return false;
    case ReceivedFiles::State::kBlocked:
      BlockTransfer(fileId);
      return false;
    case ReceivedFiles::State::kClosed:  // whole already: what comes now is not analysed
      m_blockKind = prtc_bkLast;
      return false;
  }
  m_blockKind = prtc_bkRegular;
  return true;
}

ProcessOutcome FtpDataConnection::AnalyzeContent(uint32_t fileId, const uint8_t* content,
                                                 uint32_t length) {
  FtpPluginContext* plugin = Plugin();
  ReceivedFiles& files = plugin->m_receivedFiles;
  PRTC_LOG(kLog, "DATA CONNECTION: The Data SHOULD BE Processed with Sentorix. Sending it to Sentorix\n");
  PRTC_DUMP(kLog, "DC\\ANALYZE\\CONTENT");
  PRTC_DUMP(kLog, "DC\\ANALYZE\\URL");
  // The file this connection joined outlives a claim on its range, which stream mode's
  // in-place chunks add to (AnalyseInPlace).
  const bool mayJoin = m_mode == kModeStream;
  const bool claim = mayJoin && fileId != 0 && fileId == m_joinedFileId;
  switch (files.AddRange(fileId, m_transferStart, length, mayJoin, claim ? &m_ownRange : nullptr)) {
    case ReceivedFiles::Piece::kRegular:
      break;
    case ReceivedFiles::Piece::kLast:
      PRTC_LOG(kLog, "DATA CONNECTION: dbo_LastBlock flag is set\n");
      m_blockKind = prtc_bkLast;
      break;
    case ReceivedFiles::Piece::kIgnored:
      b_TransferALL = true;
      return ProcessOutcome::kDone;
    case ReceivedFiles::Piece::kBlocked:
      BlockTransfer(fileId);
      return ProcessOutcome::kDone;
    case ReceivedFiles::Piece::kClosed:
      m_blockKind = prtc_bkLast;
      return ProcessOutcome::kUndecided;
  }
  PRTC_LOG(kLog, "DATA CONNECTION: Processing File: ", m_url, "\n");
  const bool cover =
      m_blockKind == prtc_bkLast && MainSize() > uint64_t(DeliveredPrefix()) + kKeepAliveThreshold;
  const int32_t verdict = SendRequest(fileId, m_url, content, length, m_blockKind, cover);
  PRTC_LOG(kLog, "DATA CONNECTION: Processed\n");
  return TakeVerdict(fileId, verdict, length);
}

ProcessOutcome FtpDataConnection::TakeVerdict(uint32_t fileId, int32_t verdict, uint32_t length) {
  ReceivedFiles& files = Plugin()->m_receivedFiles;
  if (verdict == kVerdictBlocked) {
    BlockTransfer(fileId);
    return ProcessOutcome::kDone;
  }
  if (m_blockKind == prtc_bkLast) {
    files.SetState(fileId, ReceivedFiles::State::kClosed);
  } else if (verdict == kVerdictIgnore) {
    PRTC_LOG(kLog, "DATA CONNECTION: Sentorix has decided to ignore this connection (Regular Block). "
                   "Send all data from this connection directly to the client\n");
    b_TransferALL = true;
    files.SetState(fileId, ReceivedFiles::State::kIgnored);
  }
  PRTC_LOG(kLog, "DATA CONNECTION: Data is Clear\n");
  m_fileOffset += length;
  m_update.received += length;
  return ProcessOutcome::kDone;
}

void FtpDataConnection::BlockTransfer(uint32_t fileId) {
  PRTC_LOG(kLog, "DATA CONNECTION: Data is BLOCKED!!!\n");
  // Every piece of the file stops, and the client hears of it in the transfer's final reply.
  m_update.contentBlocked = true;
  m_update.blockedUrl = m_url;
  Plugin()->m_receivedFiles.SetState(fileId, ReceivedFiles::State::kBlocked);
  DropMain();
  m_processMode = prtc_pmDataBlocked;
}

void FtpDataConnection::CloseFile(uint32_t fileId) {
  ReceivedFiles& files = Plugin()->m_receivedFiles;
  if (files.GetState(fileId) == ReceivedFiles::State::kAnnounced) {
    SendRequest(fileId, m_url, nullptr, 0, prtc_bkLast, false);
  }
  files.SetState(fileId, ReceivedFiles::State::kClosed);
}

void FtpDataConnection::JoinFile(uint32_t fileId, const std::string& url) {
  LeaveFile();
  if (FtpPluginContext* plugin = Plugin()) plugin->m_receivedFiles.Join(fileId);
  m_joinedFileId = fileId;
  m_joinedUrl = url;
}

void FtpDataConnection::LeaveFile() {
  m_ownRange = ReceivedFiles::OwnRange{};
  const uint32_t fileId = std::exchange(m_joinedFileId, 0);
  FtpPluginContext* plugin = Plugin();
  if (fileId == 0 || plugin == nullptr) return;
  const ReceivedFiles::Leaving leaving = plugin->m_receivedFiles.Leave(fileId);
  if (!leaving.closeFile || m_contentIncomplete) return;
  // The file's last connection has ended without a last block: an empty one closes the file,
  // at the furthest offset any of its connections reached.
  PRTC_LOG(kLog, "DATA CONNECTION: Closing the file with an empty last block (File: ", m_joinedUrl, ")\n");
  m_fileOffset = std::max<int64_t>(m_fileOffset, leaving.endOffset);
  m_hostFileContext = leaving.hostFileContext;
  SendRequest(fileId, m_joinedUrl, nullptr, 0, prtc_bkLast, false);
}

void FtpDataConnection::RaiseHoldBackCap(uint32_t chunk) {
  // Held data stays below the host's caching size and the newest chunk waits behind it: a
  // caching size above the frame's cap must not switch analysis off.
  const uint64_t needed = uint64_t(m_maxSize) + chunk;
  if (needed > HoldBackCap()) SetHoldBackCap(uint32_t(std::min<uint64_t>(needed, 0x7FFFFFFFu)));
}

uint32_t FtpDataConnection::ForwardedKeepCap() const {
  return std::min(std::max(kForwardedKeepCap, m_maxSize), HoldBackCap());
}

void FtpDataConnection::KeepForwarded(int32_t direction, const uint8_t* data, uint32_t size,
                                      bool detectedChunk) {
  if (data == nullptr || size == 0 || !IsSide(direction)) return;
  const int side = SideIndex(direction);
  DataBuffer& kept = m_forwarded[side];
  const uint32_t cap = ForwardedKeepCap();
  // Nothing is kept behind a gap: its bytes could not be placed in the file.
  uint32_t take = 0;
  if (m_forwardedDropped[side] == 0) take = detectedChunk ? size : std::min(size, cap - std::min(cap, kept.Size()));
  try {
    if (take > 0) kept.Append(data, take);
  } catch (const std::bad_alloc&) {
    take = 0;
  }
  m_forwardedDropped[side] += size - take;
}

void FtpDataConnection::InstallForwarded() {
  for (const int32_t direction : {Wire(Side::kClient), Wire(Side::kServer)}) {
    const int side = SideIndex(direction);
    DataBuffer& kept = m_forwarded[side];
    const bool gap = std::exchange(m_forwardedDropped[side], 0) > 0;
    if (kept.Empty()) continue;
    const bool clientSide = direction == Side::kClient;
    // Detection emptied the caches; the forwarded bytes go in front of the side's next chunk.
    try {
      StoreCache(clientSide, kept.Data(), kept.Size());
      m_forwardedHeld[side] = kept.Size();
      m_gapAfterForwarded[side] = gap;
    } catch (const std::bad_alloc&) {
      ClearCache(clientSide);
    }
    kept.Release();
  }
}

void FtpDataConnection::DetectAtCleanup() {
  if (m_processMode != 0 || (m_forwarded[0].Empty() && m_forwarded[1].Empty())) return;
  if (DetectProcedure(0, nullptr, 0, nullptr, false) != prtc_dcProtocolDetected) return;
  PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: The transfer was activated after its data came. Analysing it\n");
  Reset();
  m_processMode = prtc_pmProcessModeOn;
}

SAnalyzeBlockFTP FtpDataConnection::Request(uint32_t fileId, const std::string& url, const uint8_t* content,
                                            uint32_t contentLength, int32_t blockKind) const {
  SAnalyzeBlockFTP record = kTaggedRecord;
  record.hostFileContext = m_hostFileContext;
  record.fileId = fileId;
  record.url = reinterpret_cast<const uint8_t*>(url.data());
  record.urlLength = uint32_t(url.size());
  record.content = contentLength > 0 ? content : nullptr;
  record.contentLength = contentLength;
  record.urlCheck = 0;
  record.fileOffset = uint32_t(m_fileOffset);
  record.blockKind = uint32_t(blockKind);
  record.deflateMode = m_mode == kModeDeflate ? 1 : 0;
  return record;
}

int32_t FtpDataConnection::SendRequest(uint32_t fileId, const std::string& url,
                                       const uint8_t* content, uint32_t contentLength,
                                       int32_t blockKind, bool coverWithKeepAlive) {
  SAnalyzeBlockFTP record = Request(fileId, url, content, contentLength, blockKind);
  if (m_analyze == nullptr) return 0;
  int32_t verdict = 0;
  if (coverWithKeepAlive) {
    // Meanwhile the keep-alive thread delivers the front of what the call delivers.
    m_sendOffset = DeliveredPrefix();
    m_sendLength = MainSize() - m_sendOffset;
  }
  {
    KeepAliveScope keepAlive(this, m_sendBack, coverWithKeepAlive);
    verdict = m_analyze(m_hostConnection, m_direction, &record, sizeof(record), 0);
  }
  if (coverWithKeepAlive) {
    MarkDelivered(m_sendOffset);
    m_sendOffset = 0;
    m_sendLength = 0;
  }
  if (blockKind == prtc_bkStart && verdict != kVerdictIgnore) m_hostFileContext = record.hostFileContext;
  return verdict;
}

void FtpDataConnection::KeepAlivePulse(SendBack sendBack) {
  if (m_sendLength <= kKeepAliveThreshold) return;
  SendTo(sendBack, OppositeSide(m_direction), MainBytes() + m_sendOffset, kKeepAlivePiece);
  m_sendOffset += kKeepAlivePiece;
  m_sendLength -= kKeepAlivePiece;
}

void FtpDataConnection::OnExitProcessMode() {
  PRTC_LOG(kLog, "DATA CONNECTION: Exiting process mode\n");
  m_passCounter = 2;
}

void FtpDataConnection::OnRestartMarker(std::string_view marker, uint32_t fileOffset) {
  m_update.markers.push_back(RestartMarker{std::string(marker), int32_t(fileOffset)});
}

void FtpDataConnection::Cleanup(int32_t, SendBack sendBack, Analyze analyze) {
  PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Cleanup started\n");
  PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Are all the data from this Connection processed (No Cache "
                 "left to be processed)?\n");
  // From here on nothing is cached: what is held is analysed and delivered now.
  m_inPlaceReady = false;
  m_maxMilliseconds = 0;
  m_maxSize = 0;
  DetectAtCleanup();
  if (m_processMode == prtc_pmProcessModeOn) InstallForwarded();
  if (!m_clientCache.Empty()) {
    PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: We have some cached data that is to be processed (Client "
                   "Cache). Sending it to the ProcessProcedure()...\n");
    ProcessProcedure(Wire(Side::kClient), nullptr, 0, sendBack, analyze);
    PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Data is processed\n");
  }
  if (!m_serverCache.Empty()) {
    PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: We have some cached data that is to be processed (Server "
                   "Cache). Sending it to the ProcessProcedure()...\n");
    ProcessProcedure(Wire(Side::kServer), nullptr, 0, sendBack, analyze);
    PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Data is processed\n");
  }
  // A unit cut by the end of the connection can never be completed: its bytes go as they are.
  if (m_processMode == prtc_pmProcessModeOn) DeliverHeldBack(sendBack);
  PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Cache checks are completed\n");

  // The end of the file's last connection ends an announced file that no last block has closed.
  m_sendBack = sendBack;
  m_analyze = analyze;
  LeaveFile();

  PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Get Prediction Context\n");
  if (m_prediction != nullptr) {
    PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Prediction Context is Extracted\n");
    PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Try to get Plugin Context\n");
    if (FtpPluginContext* plugin = Plugin()) {
      PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Plugin Context Extracted\n");
      plugin->FinishTransfer(m_prediction);
      PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Synchronization waiting is deactivated\n");
      PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Prediction is not needed more. Reset it\n");
    } else {
      // The predictions went with the plug-in context; there is nothing left to unbind.
      PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Unable to get Protocoller Context! Unbound this "
                     "prediction from this connection and deactivate it \"manually\"\n");
      m_prediction.Abandon();
    }
  }
  PRTC_LOG(kLog, "CLEANING UP DATA CONNECTION: Cleanup completed\n");
}

std::unique_ptr<FtpDataConnection> TryBindDataConnection(FtpPluginContext* plugin, void* hostConnection,
                                                         std::string_view address, uint16_t port,
                                                         uint32_t clientPid, uint32_t maxMilliseconds,
                                                         uint32_t maxSize) {
  if (plugin == nullptr || address.empty() || port == 0) return nullptr;
  int32_t state = kFoundNothing;
  PredictionHandle prediction = plugin->AcquirePrediction(address, port, clientPid, &state);
  if (prediction == nullptr) return nullptr;
  if (state == kFoundCandidate) {
    PRTC_LOG(kLog, "INIT CONNECTION: Prediction candidate exists! Waiting for it to be commited as a "
                   "regular prediction\n");
    if (!plugin->WaitForCandidateCommit(prediction, plugin->m_dataWaitTimeoutMs.load())) {
      // The transfer that holds the prediction never ended: this connection is not bound.
      PRTC_LOG(kLog, "INIT CONNECTION: Prediction candidate was not commited in time\n");
      return nullptr;
    }
    PRTC_LOG(kLog, "INIT CONNECTION: Prediction candidate has been commited. It's a regular prediction now\n");
  }
  PRTC_LOG(kLog, "INIT CONNECTION: This connection is predicted (PredictionCtx: 0x",
           Hex{reinterpret_cast<uintptr_t>(prediction.get())}, "). This is Data-Connection\n");
  auto connection = std::make_unique<FtpDataConnection>(hostConnection, plugin);
  plugin->BindPrediction(prediction);
  connection->m_prediction = std::move(prediction);
  connection->m_maxMilliseconds = maxMilliseconds;
  connection->m_maxSize = maxSize;
  PRTC_LOG(kLog, "INIT CONNECTION: Prediction Dump inited state: [",
           FtpPluginContext::DumpPrediction(connection->m_prediction), "]\n");
  return connection;
}

}  // namespace prtc::ftp

#undef DC_LOG
#undef DC_DUMP
