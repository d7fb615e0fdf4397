#pragma once
// The FTP plug-in context and its base of predicted data connections.
//
// Notes for the data connection:
// - Every operation is a member of FtpPluginContext and takes its locks itself; hold none of
//   them when calling (all locks are re-entrant, but keep the order m_releaseLock ->
//   m_predictionsLock, and never take m_connectionsLock together with another).
// - Holders are counted and each hold is a PredictionHandle: CreatePrediction gives the control
//   connection one; AcquirePrediction (used by ConnectionInit) finds a prediction for a new
//   connection and adds the data connection's hold before the pointer leaves the lock. A
//   handle releases its hold when it goes; the last release destroys the prediction.
// - A data connection's process call reads its prediction once (RefreshTransfer, which looks
//   under the lock only when the prediction has changed) and writes it once (CommitTransfer);
//   detection starts a transfer in one look (BeginTransfer) and the
//   clean-up ends it in one (FinishTransfer).
// - BindPrediction marks it bound and enables the pause (ConnectionInit, after creating the
//   data connection). The data connection's clean-up calls EndTransfer (clears m_pauseActive,
//   which ends the control connection's WaitForDataConnection) and then ResetPredictionLocked
//   with keepTransferParameters = true (structure, type and mode are session state of the
//   control connection). The reset after a REIN (m_reinitialized) passes false.
// - ActivatePause (the server's 125/150) does nothing once the bound data connection has ended
//   (pause enabled, no longer bound), so a transfer that finished before its announcement was
//   processed is not awaited.
// - Host texts are stored and compared with IPv4 leading zeros removed (NormalizeHostText).
// - The files in transfer and their received ranges are in m_receivedFiles (its own lock).
// - The fields are private to the base and written under m_predictionsLock; ReadPrediction
//   takes a consistent copy under the lock. m_pauseActive is atomic: the waiter reads it
//   unlocked. The waits sleep on the prediction's wake (m_wake), signalled whenever what they
//   wait for changes: the pause cleared (the transfer's end, any reset) and the candidate
//   committed.
//   A data connection's call takes no lock of the base when nothing it reads has changed
//   (m_generation) and it has only a count of analysed bytes to commit (m_received, atomic).
//   DumpPrediction reads without the lock; it only runs when logging is on.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/plugin_context.h"
#include "ftp/blocked_files.h"
#include "ftp/received_files.h"
#include "ftp/transfer_parameters.h"
#include "platform/lock.h"
#include "platform/wake.h"

namespace prtc {
class ProtocollerContext;
}

namespace prtc::ftp {

// "Not set" in a candidate; "leave unchanged" for SetTransferParameters.
inline constexpr int32_t kUnset = -1;

// Defaults of the FTP plug-in context's settings.
inline constexpr uint32_t kDefaultDataWaitTimeoutMs = 300u * 1000u;
inline constexpr uint32_t kControlHoldBackCap = 64u * 1024u;

struct RestartMarker {
  std::string text;
  int32_t offset = 0;
};

class FtpPluginContext;

// One expected data connection and the transfer it will carry. Only the base reads and writes
// it, under its locks.
class PredictionContext {
 private:
  friend class FtpPluginContext;
  bool m_done = false;
  uint32_t m_clientPid = 0;
  std::string m_host;
  uint16_t m_port = 0;
  int32_t m_structure = kStructureFile;
  int32_t m_type = kTypeDefault;
  int32_t m_mode = kModeStream;
  std::vector<RestartMarker> m_markers;
  int32_t m_startOffset = 0;
  // Content bytes analysed; added to without the lock (diagnostics and tests read it).
  std::atomic<uint32_t> m_received{0};
  bool m_shareFileId = false;
  uint32_t m_fileId = 0;
  std::string m_url;
  bool m_reinitialized = false;
  // Moves (under the lock) whenever a field a data connection's call reads changes (the URL,
  // the file id, the reinitialisation), so that the call reads them only then.
  std::atomic<uint32_t> m_generation{1};
  bool m_bound = false;
  // Number of connections holding the prediction (guarded by m_releaseLock).
  int32_t m_holders = 0;
  bool m_pauseEnabled = false;
  std::atomic<bool> m_pauseActive{false};
  // The host blocked the content of the transfer; the control connection replaces the
  // transfer's final reply once. Survives the reset at the end of the transfer.
  bool m_contentBlocked = false;
  // The files whose content the host blocked on this control connection (bounded, see there).
  BlockedFiles m_blockedFiles;
  std::unique_ptr<PredictionContext> m_candidate;
  // Signalled when m_pauseActive is cleared or the candidate is committed: the waits of
  // WaitForDataConnection and WaitForCandidateCommit sleep on it.
  platform::Wake m_wake;
};

// One connection's hold on a prediction. Move-only; the hold is released when the handle goes
// (or Reset), and the last hold destroys the prediction. The operations of the base take the
// prediction itself: the handle converts to it.
class PredictionHandle {
 public:
  PredictionHandle() = default;
  PredictionHandle(PredictionHandle&& other) noexcept
      : m_plugin(std::exchange(other.m_plugin, nullptr)),
        m_prediction(std::exchange(other.m_prediction, nullptr)) {}
  PredictionHandle& operator=(PredictionHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      m_plugin = std::exchange(other.m_plugin, nullptr);
      m_prediction = std::exchange(other.m_prediction, nullptr);
    }
    return *this;
  }
  ~PredictionHandle() { Reset(); }

  PredictionContext* get() const { return m_prediction; }
  operator PredictionContext*() const& { return m_prediction; }
  // A handle that is going away must not leave a bare pointer behind.
  operator PredictionContext*() const&& = delete;
  // Releases the hold now.
  void Reset();
  // Forgets the prediction without releasing it: its plug-in context has gone and took it along.
  void Abandon() {
    m_plugin = nullptr;
    m_prediction = nullptr;
  }

 private:
  friend class FtpPluginContext;
  PredictionHandle(FtpPluginContext* plugin, PredictionContext* prediction)
      : m_plugin(plugin), m_prediction(prediction) {}

  FtpPluginContext* m_plugin = nullptr;
  PredictionContext* m_prediction = nullptr;
};

// What a data connection's process call needs of its prediction, read in one look.
struct TransferView {
  uint32_t generation = 0;  // the prediction's generation it was read at; 0: never read
  uint32_t fileId = 0;
  bool urlEmpty = true;
  bool sameUrl = false;  // the prediction's URL is the one the connection is transferring
  bool reinitialized = false;
};

// What a data connection's process call has to tell its prediction, written in one go.
struct TransferUpdate {
  uint32_t received = 0;         // content bytes analysed
  bool endOfFile = false;        // the file ended: no sharing of its id, no wait for the connection
  bool contentBlocked = false;   // the host blocked the file
  std::string_view blockedUrl;   // its URL (the connection's own string)
  std::vector<RestartMarker> markers;  // block and compressed mode restart markers, in order

  bool Empty() const { return received == 0 && !endOfFile && !contentBlocked && markers.empty(); }
};

// What detection takes from the prediction when the transfer starts.
struct TransferStart {
  bool started = false;  // the prediction has its file (a RETR activated it)
  bool newFile = false;  // the file id is new (not shared with another transfer)
  uint32_t fileId = 0;
  int32_t startOffset = 0;
  TransferParameters parameters;
  std::string url;
};

// A copy of a prediction's plain fields, taken under the predictions lock (tests, diagnostics).
struct PredictionSnapshot {
  bool done = false;
  uint32_t clientPid = 0;
  std::string host;
  uint16_t port = 0;
  int32_t structure = kStructureFile;
  int32_t type = kTypeDefault;
  int32_t mode = kModeStream;
  int32_t startOffset = 0;
  uint32_t received = 0;
  bool shareFileId = false;
  uint32_t fileId = 0;
  std::string url;
  bool reinitialized = false;
  bool bound = false;
  int32_t holders = 0;
  bool pauseEnabled = false;
  bool pauseActive = false;
  bool hasCandidate = false;
};

// How FindPrediction found its result.
enum FindState : int32_t {
  kFoundNothing = 0,
  kFoundCandidate = 1,  // the owner of a matching candidate
  kFoundRegular = 2,
};

// Results of WaitForDataConnection.
enum WaitResult : int32_t {
  kWaitCompleted = 0,
  kWaitNotEnabled = -1,  // no prediction, or no data connection bound to it
  kWaitTimedOut = -2,    // the data connection did not finish within the setting
};

// Removes the leading zeros of the parts of a dotted IPv4 text ("192.168.001.002" ->
// "192.168.1.2"); any other text is returned unchanged.
std::string NormalizeHostText(std::string_view host);

class FtpPluginContext : public PluginContext {
 public:
  FtpPluginContext();
  // Detaches every listed connection (m_pluginContext = null), then destroys the predictions.
  ~FtpPluginContext() override;

  // --- predictions (all under m_predictionsLock) ---
  // Empty when the host is empty or the port 0. The caller (the control connection) holds it.
  PredictionHandle CreatePrediction(std::string_view host, uint16_t port);
  // The lookup as it is, for a caller that holds a prediction already or only inspects.
  PredictionContext* FindPrediction(std::string_view host, uint16_t port, uint32_t clientPid,
                                    bool requireUnbound, int32_t* state);
  // FindPrediction (require unbound) and, when found, one more holder for the caller, taken
  // before the lock is left so that the result cannot be destroyed under the caller.
  PredictionHandle AcquirePrediction(std::string_view host, uint16_t port, uint32_t clientPid,
                                     int32_t* state);
  // Waits (sleeping on the prediction's wake) until the prediction's candidate has been
  // committed; false when `timeoutMs` passed first.
  bool WaitForCandidateCommit(PredictionContext* prediction, uint32_t timeoutMs);
  // Marks the prediction bound to a data connection and enables the pause.
  void BindPrediction(PredictionContext* prediction);

  void SetAddress(PredictionContext* prediction, std::string_view host, int32_t port);
  // startOffset < 0: unchanged; empty url: unchanged.
  void SetUrlAndOffset(PredictionContext* prediction, int32_t startOffset, std::string_view url);
  // kUnset leaves a value; a client pid of 0 leaves it.
  void SetTransferParameters(PredictionContext* prediction, int32_t structure, int32_t type,
                             int32_t mode, uint32_t clientPid);
  void SetClientPid(PredictionContext* prediction, uint32_t clientPid);
  // Sets m_done (a RETR gave the prediction its file).
  void ActivatePrediction(PredictionContext* prediction);
  // Unless a data connection is bound (its clean-up resets the prediction): the RETR's final
  // reply came, so a later transfer's data connection (a listing) is not its file, and its
  // restart offset is spent. Clears m_done, the start offset and the file id sharing.
  void DeactivatePrediction(PredictionContext* prediction);
  // Resets (markers kept; structure, type and mode kept when asked) and commits the candidate.
  void ResetPredictionLocked(PredictionContext* prediction, bool resetPid,
                             bool keepTransferParameters);
  int32_t GetMode(PredictionContext* prediction);
  std::string GetUrl(PredictionContext* prediction);
  bool IsReinitialized(PredictionContext* prediction);
  bool HasCandidate(PredictionContext* prediction);
  PredictionSnapshot ReadPrediction(PredictionContext* prediction);

  void SetMarkerOffset(PredictionContext* prediction, std::string_view marker, int32_t offset);
  int32_t FindMarkerOffset(PredictionContext* prediction, std::string_view marker);
  void MarkReinitialized(PredictionContext* prediction);
  void SetShareFileId(PredictionContext* prediction, bool share);
  // True when a new id was made. The id is stored in m_fileId. A transfer takes the id of
  // another one of the same host, URL and client that is under way (its id assigned) when
  // either of them is REST-ed: the pieces of one file fetched in parallel are one file.
  bool AssignFileId(PredictionContext* prediction);
  uint32_t GetFileId(PredictionContext* prediction);

  // --- one data-connection transfer ---
  // Detection: when a RETR has activated the prediction, assigns the file id, takes the
  // transfer's parameters and URL and zeroes the start offset (of the candidate too).
  TransferStart BeginTransfer(PredictionContext* prediction);
  TransferView ReadTransfer(PredictionContext* prediction, std::string_view currentUrl);
  // Reads `view` again only when the prediction has changed since it was read (no lock
  // otherwise); a view whose generation is 0 is always read.
  void RefreshTransfer(PredictionContext* prediction, std::string_view currentUrl, TransferView& view);
  // Takes the lock only for what is more than a count of analysed bytes.
  void CommitTransfer(PredictionContext* prediction, const TransferUpdate& update);
  // A call's view that is still current (RefreshTransfer would not read it), and a commit of
  // analysed bytes alone, inline for the data connection's per-chunk path.
  static bool ViewCurrent(const PredictionContext& prediction, const TransferView& view) {
    return view.generation != 0 && view.generation == prediction.m_generation.load(std::memory_order_acquire);
  }
  static void AddReceived(PredictionContext& prediction, uint32_t bytes) {
    prediction.m_received.fetch_add(bytes, std::memory_order_relaxed);
  }
  // The clean-up: ends the control connection's wait (m_pauseActive) and resets the prediction
  // (markers and transfer parameters kept), committing its candidate.
  void FinishTransfer(PredictionContext* prediction);

  // --- the pause: the control connection waits for the data connection ---
  // Sets m_pauseActive (the server announced the transfer), unless the data connection bound
  // for it has ended already (pause enabled, prediction no longer bound).
  void ActivatePause(PredictionContext* prediction);
  void DisablePause(PredictionContext* prediction);
  // Whether the transfer was blocked, clearing the mark (the final reply is replaced once).
  bool TakeContentBlocked(PredictionContext* prediction);
  // Whether the host blocked the content of `url` on the prediction's control connection.
  bool IsFileBlocked(PredictionContext* prediction, std::string_view url);
  // True when WaitForDataConnection would wait now (pause enabled and the transfer still on).
  bool TransferPending(PredictionContext* prediction);
  // kWaitNotEnabled without a prediction or pause; otherwise sleeps on the prediction's wake
  // until m_pauseActive is cleared, for at most `timeoutMs` (the setting m_dataWaitTimeoutMs by
  // default). Holds no lock while it sleeps.
  WaitResult WaitForDataConnection(PredictionContext* prediction);
  WaitResult WaitForDataConnection(PredictionContext* prediction, uint32_t timeoutMs);

  // --- live connections (under m_connectionsLock) ---
  void AddConnection(ProtocollerContext* connection);
  void RemoveConnection(ProtocollerContext* connection);
  size_t ConnectionCount();

  // --- diagnostics ---
  static std::string DumpPrediction(const PredictionContext* prediction);
  std::string DumpPredictionsBase();
  size_t PredictionCount();

  // Lock order: m_releaseLock may be held while m_predictionsLock is taken, never the
  // reverse; m_connectionsLock is taken alone; none of them is held while the keep-alive
  // lock is taken or while the host is called (PluginContext::m_lock, the base's lock, is not
  // used by FTP). All three are re-entrant; their ranks let debug builds check the order.
  platform::Lock m_predictionsLock{platform::LockRank::kFtpPredictions, "FTP predictions"};
  std::vector<std::unique_ptr<PredictionContext>> m_predictions;
  uint32_t m_lastFileId = 1;
  platform::Lock m_releaseLock{platform::LockRank::kFtpRelease, "FTP release"};
  // The files that data connections are receiving.
  ReceivedFiles m_receivedFiles;
  platform::Lock m_connectionsLock{platform::LockRank::kAlone, "FTP connections"};
  std::vector<ProtocollerContext*> m_connections;

  // Settings.
  // Longest wait of a control connection for its data connection before the final transfer
  // reply, and of ConnectionInit for a candidate's commit.
  std::atomic<uint32_t> m_dataWaitTimeoutMs{kDefaultDataWaitTimeoutMs};
  // Hold-back cap of a control connection's sides (data connections use m_holdBackCap).
  uint32_t m_controlHoldBackCap = kControlHoldBackCap;

 private:
  // All below: m_predictionsLock held.
  PredictionContext* FindLocked(std::string_view host, uint16_t port, uint32_t clientPid,
                                bool requireUnbound, int32_t* state);
  PredictionContext* Target(PredictionContext* prediction);  // the candidate when bound
  static void ResetFields(PredictionContext& p, bool resetPid, bool clearMarkers,
                          bool keepTransferParameters);
  static void CommitCandidate(PredictionContext& p);
  static void Touch(PredictionContext& p) { p.m_generation.fetch_add(1, std::memory_order_release); }
  void DestroyLocked(PredictionContext* prediction);
  bool AssignFileIdLocked(PredictionContext* prediction);
  static void SetMarker(PredictionContext& p, std::string_view marker, int32_t offset);
  static bool Matches(const PredictionContext& p, std::string_view host, uint16_t port, uint32_t pid);
  static bool MatchesFile(const PredictionContext& p, std::string_view host, std::string_view url,
                          uint32_t pid);
  // Releases one hold; the last release resets and destroys the prediction.
  friend class PredictionHandle;
  void ReleasePrediction(PredictionContext* prediction);
};

}  // namespace prtc::ftp
