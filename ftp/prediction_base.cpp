#include "ftp/prediction_base.h"

#include <algorithm>

#include "frame/diagnostics.h"
#include "frame/protocoller_context.h"
#include "ftp/ascii_case.h"

namespace prtc::ftp {

namespace {

char StructureLetter(int32_t s) {
  switch (s) {
    case kStructureFile: return 'F';
    case kStructureRecord: return 'R';
    case kStructurePage: return 'P';
    default: return 'U';
  }
}

char ModeLetter(int32_t m) {
  switch (m) {
    case kModeStream: return 'S';
    case kModeBlock: return 'B';
    case kModeCompressed: return 'C';
    case kModeDeflate: return 'G';
    default: return 'U';
  }
}

std::string TypeLetters(int32_t t) {
  static constexpr struct {
    int32_t bit;
    char letter;
  } kBits[] = {{kTypeAscii, 'A'},    {kTypeEbcdic, 'E'}, {kTypeImage, 'I'},
               {kTypeLocal, 'L'},    {kTypeNonPrint, 'N'}, {kTypeTelnet, 'T'},
               {kTypeCarriageControl, 'C'}};
  std::string out;
  if (t > 0 && (t & ~0x7F) == 0) {
    for (const auto& b : kBits) {
      if (t & b.bit) out.push_back(b.letter);
    }
  }
  if (out.empty()) out = "U";
  return out;
}

}  // namespace

bool FtpPluginContext::Matches(const PredictionContext& p, std::string_view host, uint16_t port,
                               uint32_t pid) {
  return EqualNoCase(p.m_host, host) && (port == 0 || p.m_port == port) && p.m_clientPid == pid;
}

bool FtpPluginContext::MatchesFile(const PredictionContext& p, std::string_view host,
                                   std::string_view url, uint32_t pid) {
  return EqualNoCase(p.m_host, host) && EqualNoCase(p.m_url, url) && p.m_clientPid == pid;
}

std::string NormalizeHostText(std::string_view host) {
  std::string out;
  size_t parts = 0;
  size_t pos = 0;
  while (true) {
    const size_t dot = host.find('.', pos);
    const std::string_view part =
        host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::string(host);
    }
    if (++parts > 4) return std::string(host);
    size_t first = part.find_first_not_of('0');
    if (!out.empty()) out.push_back('.');
    out.append(first == std::string_view::npos ? std::string_view("0") : part.substr(first));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4 ? out : std::string(host);
}

FtpPluginContext::FtpPluginContext() : PluginContext(kPluginKindFtp) {}

FtpPluginContext::~FtpPluginContext() {
  {
    platform::LockGuard guard(m_connectionsLock);
    for (ProtocollerContext* connection : m_connections) connection->m_pluginContext = nullptr;
    m_connections.clear();
  }
  platform::LockGuard release(m_releaseLock);
  platform::LockGuard guard(m_predictionsLock);
  m_predictions.clear();
}

// --- predictions ---------------------------------------------------------------------------

void FtpPluginContext::ResetFields(PredictionContext& p, bool resetPid, bool clearMarkers,
                                   bool keepTransferParameters) {
  p.m_done = false;
  p.m_bound = false;
  if (resetPid) p.m_clientPid = 0;
  if (!keepTransferParameters) {
    p.m_structure = kStructureFile;
    p.m_type = kTypeAscii | kTypeNonPrint;
    p.m_mode = kModeStream;
  }
  p.m_reinitialized = false;
  p.m_shareFileId = false;
  p.m_host.clear();
  p.m_url.clear();
  p.m_port = 0;
  p.m_received.store(0, std::memory_order_relaxed);
  p.m_startOffset = 0;
  p.m_fileId = 0;
  p.m_pauseActive.store(false);
  Touch(p);
  if (clearMarkers) p.m_markers.clear();
  p.m_wake.Signal();
}

void FtpPluginContext::CommitCandidate(PredictionContext& p) {
  if (!p.m_candidate) return;
  PredictionContext& c = *p.m_candidate;
  if (!c.m_host.empty()) p.m_host = c.m_host;
  if (c.m_port != 0) p.m_port = c.m_port;
  if (c.m_structure != kUnset) p.m_structure = c.m_structure;
  if (c.m_type != kUnset) p.m_type = c.m_type;
  if (c.m_mode != kUnset) p.m_mode = c.m_mode;
  if (!c.m_url.empty()) p.m_url = c.m_url;
  Touch(p);
  if (c.m_startOffset != 0) p.m_startOffset = c.m_startOffset;
  p.m_done = true;
  p.m_candidate.reset();
  p.m_wake.Signal();
}

PredictionContext* FtpPluginContext::Target(PredictionContext* prediction) {
  if (!prediction->m_bound) return prediction;
  if (!prediction->m_candidate) {
    auto candidate = std::make_unique<PredictionContext>();
    ResetFields(*candidate, true, false, false);
    candidate->m_structure = kUnset;
    candidate->m_type = kUnset;
    candidate->m_mode = kUnset;
    candidate->m_clientPid = prediction->m_clientPid;
    prediction->m_candidate = std::move(candidate);
  }
  return prediction->m_candidate.get();
}

void PredictionHandle::Reset() {
  if (m_plugin != nullptr && m_prediction != nullptr) m_plugin->ReleasePrediction(m_prediction);
  m_plugin = nullptr;
  m_prediction = nullptr;
}

PredictionHandle FtpPluginContext::CreatePrediction(std::string_view host, uint16_t port) {
  if (host.empty() || port == 0) return {};
  auto prediction = std::make_unique<PredictionContext>();
  ResetFields(*prediction, true, false, false);
  prediction->m_host = NormalizeHostText(host);
  prediction->m_port = port;
  prediction->m_holders = 1;
  platform::LockGuard guard(m_predictionsLock);
  m_predictions.push_back(std::move(prediction));
  return PredictionHandle(this, m_predictions.back().get());
}

PredictionContext* FtpPluginContext::FindLocked(std::string_view host, uint16_t port,
                                                uint32_t clientPid, bool requireUnbound,
                                                int32_t* state) {
  if (state != nullptr) *state = kFoundNothing;
  if (host.empty() || (port == 0 && requireUnbound) || m_predictions.empty()) return nullptr;
  const std::string normalized = NormalizeHostText(host);
  PredictionContext* candidateOwner = nullptr;
  for (const auto& p : m_predictions) {
    if (Matches(*p, normalized, port, clientPid) && (!requireUnbound || !p->m_bound)) {
      if (state != nullptr) *state = kFoundRegular;
      return p.get();
    }
    if (candidateOwner == nullptr && p->m_candidate &&
        Matches(*p->m_candidate, normalized, port, clientPid)) {
      candidateOwner = p.get();
    }
  }
  if (candidateOwner != nullptr && state != nullptr) *state = kFoundCandidate;
  return candidateOwner;
}

PredictionContext* FtpPluginContext::FindPrediction(std::string_view host, uint16_t port,
                                                    uint32_t clientPid, bool requireUnbound,
                                                    int32_t* state) {
  platform::LockGuard guard(m_predictionsLock);
  return FindLocked(host, port, clientPid, requireUnbound, state);
}

PredictionHandle FtpPluginContext::AcquirePrediction(std::string_view host, uint16_t port,
                                                     uint32_t clientPid, int32_t* state) {
  platform::LockGuard release(m_releaseLock);
  platform::LockGuard guard(m_predictionsLock);
  PredictionContext* found = FindLocked(host, port, clientPid, true, state);
  if (found == nullptr) return {};
  ++found->m_holders;
  return PredictionHandle(this, found);
}

bool FtpPluginContext::WaitForCandidateCommit(PredictionContext* prediction, uint32_t timeoutMs) {
  if (prediction == nullptr) return true;
  return prediction->m_wake.WaitUntil([&] { return !HasCandidate(prediction); }, timeoutMs);
}

void FtpPluginContext::BindPrediction(PredictionContext* prediction) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  prediction->m_bound = true;
  prediction->m_pauseEnabled = true;
}

void FtpPluginContext::DestroyLocked(PredictionContext* prediction) {
  auto it = std::find_if(m_predictions.begin(), m_predictions.end(),
                         [prediction](const auto& p) { return p.get() == prediction; });
  if (it == m_predictions.end()) return;
  ResetFields(**it, true, true, false);
  m_predictions.erase(it);
}

void FtpPluginContext::ReleasePrediction(PredictionContext* prediction) {
  if (prediction == nullptr) return;
  platform::LockGuard release(m_releaseLock);
  platform::LockGuard guard(m_predictionsLock);
  if (--prediction->m_holders > 0) return;
  DestroyLocked(prediction);
}

void FtpPluginContext::SetAddress(PredictionContext* prediction, std::string_view host,
                                  int32_t port) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  if (host.empty() && port < 0) return;
  PredictionContext* target = Target(prediction);
  if (!host.empty()) target->m_host = NormalizeHostText(host);
  if (port >= 0) target->m_port = uint16_t(port);
}

void FtpPluginContext::SetUrlAndOffset(PredictionContext* prediction, int32_t startOffset,
                                       std::string_view url) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  PredictionContext* candidate = prediction->m_candidate.get();
  if (!url.empty()) {
    prediction->m_url = std::string(url);
    Touch(*prediction);
    if (candidate != nullptr) candidate->m_url = std::string(url);
  }
  if (startOffset >= 0) {
    prediction->m_startOffset = startOffset;
    if (candidate != nullptr) candidate->m_startOffset = startOffset;
  }
}

void FtpPluginContext::SetTransferParameters(PredictionContext* prediction, int32_t structure,
                                             int32_t type, int32_t mode, uint32_t clientPid) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  if (structure != kUnset || type != kUnset || mode != kUnset) {
    PredictionContext* target = Target(prediction);
    if (structure != kUnset) target->m_structure = structure;
    if (type != kUnset) target->m_type = type;
    if (mode != kUnset) target->m_mode = mode;
  }
  if (clientPid != 0) prediction->m_clientPid = clientPid;
}

void FtpPluginContext::SetClientPid(PredictionContext* prediction, uint32_t clientPid) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  prediction->m_clientPid = clientPid;
}

void FtpPluginContext::ActivatePrediction(PredictionContext* prediction) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  prediction->m_done = true;
}

void FtpPluginContext::DeactivatePrediction(PredictionContext* prediction) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  if (prediction->m_bound) return;
  prediction->m_done = false;
  prediction->m_startOffset = 0;
  prediction->m_shareFileId = false;
}

void FtpPluginContext::ResetPredictionLocked(PredictionContext* prediction, bool resetPid,
                                             bool keepTransferParameters) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  ResetFields(*prediction, resetPid, false, keepTransferParameters);
  CommitCandidate(*prediction);
}

int32_t FtpPluginContext::GetMode(PredictionContext* prediction) {
  if (prediction == nullptr) return -1;
  platform::LockGuard guard(m_predictionsLock);
  return prediction->m_mode;
}

std::string FtpPluginContext::GetUrl(PredictionContext* prediction) {
  if (prediction == nullptr) return {};
  platform::LockGuard guard(m_predictionsLock);
  return prediction->m_url;
}

bool FtpPluginContext::IsReinitialized(PredictionContext* prediction) {
  if (prediction == nullptr) return false;
  platform::LockGuard guard(m_predictionsLock);
  return prediction->m_reinitialized;
}

bool FtpPluginContext::HasCandidate(PredictionContext* prediction) {
  if (prediction == nullptr) return false;
  platform::LockGuard guard(m_predictionsLock);
  return prediction->m_candidate != nullptr;
}

PredictionSnapshot FtpPluginContext::ReadPrediction(PredictionContext* prediction) {
  PredictionSnapshot s;
  if (prediction == nullptr) return s;
  platform::LockGuard guard(m_predictionsLock);
  const PredictionContext& p = *prediction;
  s.done = p.m_done;
  s.clientPid = p.m_clientPid;
  s.host = p.m_host;
  s.port = p.m_port;
  s.structure = p.m_structure;
  s.type = p.m_type;
  s.mode = p.m_mode;
  s.startOffset = p.m_startOffset;
  s.received = p.m_received.load(std::memory_order_relaxed);
  s.shareFileId = p.m_shareFileId;
  s.fileId = p.m_fileId;
  s.url = p.m_url;
  s.reinitialized = p.m_reinitialized;
  s.bound = p.m_bound;
  s.holders = p.m_holders;
  s.pauseEnabled = p.m_pauseEnabled;
  s.pauseActive = p.m_pauseActive.load();
  s.hasCandidate = p.m_candidate != nullptr;
  return s;
}

void FtpPluginContext::SetMarkerOffset(PredictionContext* prediction, std::string_view marker,
                                       int32_t offset) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  SetMarker(*prediction, marker, offset);
}

void FtpPluginContext::SetMarker(PredictionContext& p, std::string_view marker, int32_t offset) {
  for (auto& m : p.m_markers) {
    if (EqualNoCase(m.text, marker)) {
      m.offset = offset;
      return;
    }
  }
  p.m_markers.push_back(RestartMarker{std::string(marker), offset});
}

int32_t FtpPluginContext::FindMarkerOffset(PredictionContext* prediction,
                                           std::string_view marker) {
  if (prediction == nullptr) return -1;
  platform::LockGuard guard(m_predictionsLock);
  const auto& markers = prediction->m_markers;
  for (auto it = markers.rbegin(); it != markers.rend(); ++it) {
    if (EqualNoCase(it->text, marker)) return it->offset;
  }
  return -1;
}

void FtpPluginContext::MarkReinitialized(PredictionContext* prediction) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  prediction->m_reinitialized = true;
  Touch(*prediction);
}

void FtpPluginContext::SetShareFileId(PredictionContext* prediction, bool share) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  prediction->m_shareFileId = share;
}

bool FtpPluginContext::AssignFileId(PredictionContext* prediction) {
  if (prediction == nullptr) return false;
  platform::LockGuard guard(m_predictionsLock);
  return AssignFileIdLocked(prediction);
}

bool FtpPluginContext::AssignFileIdLocked(PredictionContext* prediction) {
  uint32_t id = 0;
  if (!prediction->m_url.empty()) {
    // The first transfer of the same file under way, in creation order. A candidate is not
    // looked at: its owner's id belongs to the owner's current file, not the candidate's.
    for (const auto& p : m_predictions) {
      if (p.get() == prediction || p->m_fileId == 0) continue;
      if (!prediction->m_shareFileId && !p->m_shareFileId) continue;
      if (MatchesFile(*p, prediction->m_host, prediction->m_url, prediction->m_clientPid)) {
        id = p->m_fileId;
        break;
      }
    }
  }
  const bool fresh = id == 0;
  if (fresh) id = ++m_lastFileId;
  prediction->m_fileId = id;
  Touch(*prediction);
  return fresh;
}

TransferStart FtpPluginContext::BeginTransfer(PredictionContext* prediction) {
  TransferStart start;
  if (prediction == nullptr) return start;
  platform::LockGuard guard(m_predictionsLock);
  if (!prediction->m_done) return start;
  start.started = true;
  start.newFile = AssignFileIdLocked(prediction);
  start.fileId = prediction->m_fileId;
  start.startOffset = prediction->m_startOffset;
  start.parameters = {prediction->m_structure, prediction->m_mode, prediction->m_type};
  start.url = prediction->m_url;
  prediction->m_startOffset = 0;
  if (prediction->m_candidate) prediction->m_candidate->m_startOffset = 0;
  return start;
}

TransferView FtpPluginContext::ReadTransfer(PredictionContext* prediction,
                                            std::string_view currentUrl) {
  TransferView view;
  if (prediction == nullptr) return view;
  platform::LockGuard guard(m_predictionsLock);
  view.generation = prediction->m_generation.load(std::memory_order_relaxed);
  view.fileId = prediction->m_fileId;
  view.urlEmpty = prediction->m_url.empty();
  view.sameUrl = prediction->m_url == currentUrl;
  view.reinitialized = prediction->m_reinitialized;
  return view;
}

void FtpPluginContext::RefreshTransfer(PredictionContext* prediction, std::string_view currentUrl,
                                       TransferView& view) {
  if (prediction == nullptr) {
    view = TransferView{};
    return;
  }
  if (ViewCurrent(*prediction, view)) return;
  view = ReadTransfer(prediction, currentUrl);
}

void FtpPluginContext::CommitTransfer(PredictionContext* prediction, const TransferUpdate& update) {
  if (prediction == nullptr || update.Empty()) return;
  if (update.received != 0) AddReceived(*prediction, update.received);
  if (!update.endOfFile && !update.contentBlocked && update.markers.empty()) return;
  platform::LockGuard guard(m_predictionsLock);
  for (const RestartMarker& marker : update.markers) SetMarker(*prediction, marker.text, marker.offset);
  if (update.contentBlocked) {
    prediction->m_contentBlocked = true;
    prediction->m_blockedFiles.Add(update.blockedUrl);
  }
  if (update.endOfFile) {
    prediction->m_shareFileId = false;
    prediction->m_pauseEnabled = false;
  }
}

void FtpPluginContext::FinishTransfer(PredictionContext* prediction) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  ResetFields(*prediction, false, false, true);
  CommitCandidate(*prediction);
}

uint32_t FtpPluginContext::GetFileId(PredictionContext* prediction) {
  if (prediction == nullptr) return 0;
  platform::LockGuard guard(m_predictionsLock);
  return prediction->m_fileId;
}

// --- the pause ----------------------------------------------------------------------------

void FtpPluginContext::ActivatePause(PredictionContext* prediction) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  // Pause enabled but no longer bound: the data connection of this transfer was bound and has
  // already ended (its clean-up unbinds); nothing would ever clear the flag again.
  if (prediction->m_pauseEnabled && !prediction->m_bound) return;
  prediction->m_pauseActive.store(true);
}

void FtpPluginContext::DisablePause(PredictionContext* prediction) {
  if (prediction == nullptr) return;
  platform::LockGuard guard(m_predictionsLock);
  prediction->m_pauseEnabled = false;
}

bool FtpPluginContext::TakeContentBlocked(PredictionContext* prediction) {
  if (prediction == nullptr) return false;
  platform::LockGuard guard(m_predictionsLock);
  return std::exchange(prediction->m_contentBlocked, false);
}

bool FtpPluginContext::IsFileBlocked(PredictionContext* prediction, std::string_view url) {
  if (prediction == nullptr) return false;
  platform::LockGuard guard(m_predictionsLock);
  return prediction->m_blockedFiles.Contains(url);
}

bool FtpPluginContext::TransferPending(PredictionContext* prediction) {
  if (prediction == nullptr) return false;
  platform::LockGuard guard(m_predictionsLock);
  return prediction->m_pauseEnabled && prediction->m_pauseActive.load();
}

WaitResult FtpPluginContext::WaitForDataConnection(PredictionContext* prediction) {
  return WaitForDataConnection(prediction, m_dataWaitTimeoutMs.load());
}

WaitResult FtpPluginContext::WaitForDataConnection(PredictionContext* prediction,
                                                   uint32_t timeoutMs) {
  if (prediction == nullptr) return kWaitNotEnabled;
  {
    platform::LockGuard guard(m_predictionsLock);
    if (!prediction->m_pauseEnabled) return kWaitNotEnabled;
  }
  const bool ended =
      prediction->m_wake.WaitUntil([&] { return !prediction->m_pauseActive.load(); }, timeoutMs);
  return ended ? kWaitCompleted : kWaitTimedOut;
}

// --- connections ----------------------------------------------------------------------------

void FtpPluginContext::AddConnection(ProtocollerContext* connection) {
  platform::LockGuard guard(m_connectionsLock);
  m_connections.push_back(connection);
}

void FtpPluginContext::RemoveConnection(ProtocollerContext* connection) {
  platform::LockGuard guard(m_connectionsLock);
  std::erase(m_connections, connection);
}

size_t FtpPluginContext::ConnectionCount() {
  platform::LockGuard guard(m_connectionsLock);
  return m_connections.size();
}

// --- diagnostics ----------------------------------------------------------------------------

std::string FtpPluginContext::DumpPrediction(const PredictionContext* p) {
  if (p == nullptr) return "(null)";
  std::string out = LogText(
      "Prediction Done: ", int(p->m_done), "; Client PID: ", p->m_clientPid,
      "; Remote host: ", p->m_host, ":", p->m_port, "; Structure: ", StructureLetter(p->m_structure),
      "; Type: ", TypeLetters(p->m_type), "; Mode: ", ModeLetter(p->m_mode),
      "; Start Offset: ", p->m_startOffset, "; Received: ", p->m_received.load(std::memory_order_relaxed), "; FileID: ",
      p->m_fileId, "; File URL: ", p->m_url, "; Bound: ", int(p->m_bound), "; Holders: ",
      p->m_holders, "; Pause Enabled: ", int(p->m_pauseEnabled), "; Pause Activated: ",
      int(p->m_pauseActive.load()), "; Markers: ", p->m_markers.size());
  if (p->m_candidate) {
    out += "; Candidate Data: [" + DumpPrediction(p->m_candidate.get()) + "]";
  }
  return out;
}

std::string FtpPluginContext::DumpPredictionsBase() {
  platform::LockGuard guard(m_predictionsLock);
  std::string out;
  for (const auto& p : m_predictions) {
    out += LogText("PredictionCtx: 0x", Hex{reinterpret_cast<uintptr_t>(p.get())}, " [",
                   DumpPrediction(p.get()), "]\n");
  }
  return out;
}

size_t FtpPluginContext::PredictionCount() {
  platform::LockGuard guard(m_predictionsLock);
  return m_predictions.size();
}

}  // namespace prtc::ftp
