#include "frame/protocoller_context.h"

#include <algorithm>
#include <cstring>

namespace prtc {

namespace {
// Caps up to this size are reserved whole once a side holds an eighth of them.
constexpr uint32_t kEagerHoldBackCap = 64u << 20;
const char* LineEnd(LogChannel channel) { return channel == LogChannel::Ftp ? "\n" : "\r\n"; }
}  // namespace

ProtocollerContext::ProtocollerContext(void* hostConnection, PluginContext* pluginContext,
                                       LogChannel channel)
    : m_hostConnection(hostConnection),
      m_pluginContext(pluginContext),
      m_channel(channel),
      m_holdBackCap(0) {
  SetHoldBackCap(pluginContext != nullptr ? pluginContext->m_holdBackCap : kDefaultHoldBackCap);
}

void ProtocollerContext::SetHoldBackCap(uint32_t cap) {
  m_holdBackCap = cap;
  // A buffer that holds up to the cap never grows past it by the growth rule alone.
  m_data.SetGrowthLimit(cap);
  m_clientCache.SetGrowthLimit(cap);
  m_serverCache.SetGrowthLimit(cap);
}

ProtocollerContext::~ProtocollerContext() = default;

void ProtocollerContext::Reset() {
  m_passCounter = 0;
  ClearCache(true);
  ClearCache(false);
}

void ProtocollerContext::Cleanup(int32_t, SendBack, Analyze) {}

void ProtocollerContext::SeedForwarded(DetectionKeeper& keeper) {
  try {
    for (const int32_t direction : {Wire(Side::kClient), Wire(Side::kServer)}) {
      const std::string_view bytes = keeper.KeptBytes(direction);
      if (bytes.empty()) continue;
      StoreCache(direction == Side::kClient, reinterpret_cast<const uint8_t*>(bytes.data()),
                 uint32_t(bytes.size()));
      m_forwardedHeld[SideIndex(direction)] = uint32_t(bytes.size());
    }
  } catch (...) {
    ClearCache(true);
    ClearCache(false);
  }
  keeper.Clear();
}

void ProtocollerContext::AnalyseForwarded(SendBack sendBack, Analyze analyze) {
  for (const int32_t direction : {Wire(Side::kClient), Wire(Side::kServer)}) {
    if (m_processMode != prtc_pmProcessModeOn || m_forwardedHeld[SideIndex(direction)] == 0) continue;
    m_endingForwarded = true;
    ProcessProcedure(direction, nullptr, 0, sendBack, analyze);
    m_endingForwarded = false;
  }
}

void ProtocollerContext::StoreCache(bool clientSide, const uint8_t* bytes, uint32_t length) {
  Cache(clientSide).Assign(bytes, length);
  CheckHoldBackCap(length);
}

void ProtocollerContext::HoldBackFrom(uint32_t offset) {
  DataBuffer& cache = Cache(m_direction == Side::kClient);
  if (offset >= MainSize()) return;
  if (m_inPlace != nullptr) {
    // The host's chunk: only the bytes held back are copied.
    cache.Replace(0, 0, m_inPlace + offset, m_inPlaceSize - offset);
    m_inPlaceSize = offset;
  } else if (cache.Empty()) {
    m_data.MoveTailTo(offset, cache);
  } else {
    cache.Replace(0, 0, m_data.Data() + offset, m_data.Size() - offset);
    m_data.Truncate(offset);
  }
  CheckHoldBackCap(cache.Size());
}

void ProtocollerContext::CheckHoldBackCap(uint32_t held) {
  if (held > m_holdBackCap && m_processMode == prtc_pmProcessModeOn) {
    m_processMode = prtc_pmExitProcessMode;
  }
}

void ProtocollerContext::ClearCache(bool clientSide) {
  Cache(clientSide).Release();
  m_forwardedHeld[clientSide ? 0 : 1] = 0;
}

void ProtocollerContext::PrependCache(int32_t direction, const uint8_t* bytes, uint32_t length,
                                      uint32_t zeroFill) {
  if (bytes == nullptr || length == 0) return;
  TakeHeld(direction, bytes, length, zeroFill);
}

void ProtocollerContext::TakeHeld(int32_t direction, const uint8_t* bytes, uint32_t length,
                                  uint32_t zeroFill) {
  DataBuffer& cache = Cache(direction == Side::kClient);
  m_data.Clear();
  if (!cache.Empty()) {
    m_data.Swap(cache);
    // The main buffer's old storage is not kept beside the held bytes of both sides.
    cache.Release();
  }
  try {
    // Held bytes beyond an eighth of the cap grow to the cap at once: a unit that keeps
    // growing is copied once more at most, however it is trickled (below, the buffer grows by
    // half its size each time). Not for caps so large that reserving them would fail.
    const uint64_t total = uint64_t(m_data.Size()) + length + zeroFill + 1;
    if (m_holdBackCap <= kEagerHoldBackCap && total > m_holdBackCap / 8 && total <= m_holdBackCap &&
        total > m_data.Capacity()) {
      m_data.Reserve(uint64_t(m_holdBackCap) + length + zeroFill + 1);
    }
    m_data.Append(bytes, length, zeroFill);
  } catch (...) {
    // The held bytes go back where they were.
    if (cache.Empty()) m_data.Swap(cache);
    m_data.Clear();
    throw;
  }
}

int32_t ProtocollerContext::ProcessProcedure(int32_t direction, const uint8_t* data, uint32_t size,
                                             SendBack sendBack, Analyze analyze) {
  if (m_processMode != prtc_pmProcessModeOn) return 0;
  m_direction = direction;
  m_sendBack = sendBack;
  m_analyze = analyze;
  if (m_plainCalls) {
    // The base's hooks without their virtual calls; a chunk at a unit boundary is taken where
    // it lies without Assemble's other cases.
    if (m_worksInPlace && data != nullptr && size > 0 && Cache(direction == Side::kClient).Empty()) {
      TakeInPlace(data, size);
    } else if (!Assemble(data, size, m_zeroFill, m_endingForwarded, m_worksInPlace)) {
      return 0;
    }
    SettleOutcome(RunWork(data, size));
    FinishProcess();
    return 0;
  }
  if (!AdmitCall() || !AssembleCall(data, size)) return 0;
  SettleCall(RunWork(data, size));
  DeliverCall();
  EndCall();
  return 0;
}

ProcessOutcome ProtocollerContext::RunWork(const uint8_t* data, uint32_t size) {
  try {
    return Work(data, data != nullptr ? size : 0);
  } catch (const std::bad_alloc&) {
    LogProcessException(true);
  } catch (...) {
    LogProcessException(false);
  }
  return ProcessOutcome::kUndecided;
}

bool ProtocollerContext::AssembleCall(const uint8_t* data, uint32_t size) {
  return Assemble(data, size, ZeroFill(), m_endingForwarded, m_worksInPlace);
}

uint8_t* ProtocollerContext::OwnMain() {
  if (m_inPlace != nullptr) {
    m_data.Assign(m_inPlace, m_inPlaceSize, ZeroFill());
    m_inPlace = nullptr;
    m_inPlaceSize = 0;
  }
  return m_data.Data();
}

bool ProtocollerContext::BeginProcess(int32_t direction, const uint8_t* data, uint32_t size,
                                      SendBack sendBack, Analyze analyze, uint32_t zeroFill) {
  if (m_processMode != prtc_pmProcessModeOn) return false;
  m_direction = direction;
  m_sendBack = sendBack;
  m_analyze = analyze;
  return Assemble(data, size, zeroFill, m_endingForwarded);
}

bool ProtocollerContext::Assemble(const uint8_t* data, uint32_t size, uint32_t zeroFill, bool heldAlone,
                                  bool inPlace) {
  m_inPlace = nullptr;
  m_inPlaceSize = 0;
  if (data == nullptr) size = 0;
  if (size == 0 && !heldAlone) {
    m_data.Clear();
    return true;
  }
  const bool nothingHeld = Cache(m_direction == Side::kClient).Empty();
  if (inPlace && size > 0 && nothingHeld) {
    TakeInPlace(data, size);
    return true;
  }
  try {
    // The usual chunk: nothing held, and the main data's storage has room for it.
    if (!nothingHeld || !m_data.AssignWithin(data, size, zeroFill)) TakeHeld(m_direction, data, size, zeroFill);
    // The held bytes lead the main data now, those forwarded already among them.
    m_forwardedSide = SideIndex(m_direction);
    m_forwardedMain = std::min(m_forwardedHeld[m_forwardedSide], m_data.Size());
    m_forwardedHeld[m_forwardedSide] = 0;
  } catch (...) {
    // No memory to assemble the chunk: deliver what was held and the chunk as they are.
    LogProcessException(true);
    DeliverAsReceived(data, size);
    return false;
  }
  return true;
}

void ProtocollerContext::DeliverAsReceived(const uint8_t* data, uint32_t size) {
  const int32_t side = OppositeSide(m_direction);
  DeliverHeldSide(m_sendBack, m_direction == Side::kClient, side);
  DeliverRaw(m_sendBack, side, data, size);
  m_data.Clear();
}

void ProtocollerContext::MarkDelivered(uint32_t upTo) {
  m_forwardedMain = std::max(m_forwardedMain, std::min(upTo, MainSize()));
}

void ProtocollerContext::SettleOutcome(ProcessOutcome outcome) {
  if (m_processMode == prtc_pmProcessModeOn) {
    switch (outcome) {
      case ProcessOutcome::kDone:
        m_passCounter = 0;
        break;
      case ProcessOutcome::kUndecided:
        if (++m_passCounter > kMaxUndecidedCalls) {
          m_processMode = prtc_pmExitProcessMode;
          m_passCounter = 0;
        }
        break;
      case ProcessOutcome::kGiveUp:
        m_processMode = prtc_pmExitProcessMode;
        break;
    }
  }
  if (m_processMode != prtc_pmProcessModeOn) OnExitProcessMode();
}

void ProtocollerContext::FinishProcess() {
  m_analysisRequest.reset();
  if (m_inPlace != nullptr && m_forwardedMain == 0 && !m_passHeldOn && m_processMode == prtc_pmProcessModeOn) {
    // The usual call on the host's chunk in place: what is left of it goes on, nothing else.
    m_forwardedUnit = false;
    if (m_inPlaceSize > 0) {
      SendTo(OppositeSide(m_direction), m_inPlace, m_inPlaceSize);
    } else if (m_deliverEmpty) {
      SendTo(OppositeSide(m_direction), nullptr, 0);
    }
    DropMain();
    m_deliverEmpty = false;
    return;
  }
  // Bytes forwarded already are not delivered again; those held back for the next call (they
  // lead the cache) stay marked.
  const uint32_t size = MainSize();
  const uint32_t forwarded = std::min(m_forwardedMain, size);
  m_forwardedHeld[m_forwardedSide] += m_forwardedMain - forwarded;
  m_forwardedMain = 0;
  m_forwardedUnit = false;
  if (size > forwarded) {
    DeliverRaw(m_sendBack, OppositeSide(m_direction), MainBytes() + forwarded, size - forwarded);
  } else if (m_deliverEmpty) {
    SendTo(OppositeSide(m_direction), nullptr, 0);
  }
  DropMain();
  if (m_passHeldOn) DeliverHeldSide(m_sendBack, m_direction == Side::kClient, OppositeSide(m_direction));
  m_deliverEmpty = false;
  m_passHeldOn = false;
  if (m_processMode == prtc_pmExitProcessMode) {
    DeliverHeldBack(m_sendBack);
  } else if (m_processMode != prtc_pmProcessModeOn) {
    // Blocked: what is held back stays removed.
    ClearCache(true);
    ClearCache(false);
  }
}

void ProtocollerContext::DeliverHeldBack(SendBack sendBack) {
  DeliverHeldSide(sendBack, true, Wire(Side::kServer));
  DeliverHeldSide(sendBack, false, Wire(Side::kClient));
}

void ProtocollerContext::DeliverHeldSide(SendBack sendBack, bool clientSide, int32_t to) {
  const DataBuffer& cache = Cache(clientSide);
  const uint32_t forwarded = std::min(m_forwardedHeld[clientSide ? 0 : 1], cache.Size());
  DeliverRaw(sendBack, to, cache.Data() + forwarded, cache.Size() - forwarded);
  ClearCache(clientSide);
}

void ProtocollerContext::DeliverRaw(SendBack sendBack, int32_t side, const uint8_t* bytes,
                                    uint32_t length) {
  if (bytes != nullptr && length > 0) SendTo(sendBack, side, bytes, length);
}

void ProtocollerContext::SendTo(SendBack sendBack, int32_t side, const uint8_t* bytes, uint32_t length) {
  if (sendBack != nullptr) sendBack(m_hostConnection, m_processMode, side, bytes, length, 0);
}

void ProtocollerContext::LogProcessException(bool badAlloc) {
  PRTC_LOG(m_channel, badAlloc ? "ERROR: Bad_alloc Exception raises" : "ERROR: General Exception raises",
           LineEnd(m_channel));
}

void ProtocollerContext::LogDetectException(bool badAlloc) {
  PRTC_LOG(m_channel,
           badAlloc ? "ERROR: Bad_alloc Exception raises (detection)"
                    : "ERROR: General Exception raises (detection)",
           LineEnd(m_channel));
}

void ProtocollerContext::LogPessimisticPrognosis() {
  PRTC_LOG(m_channel,
           m_channel == LogChannel::Ftp ? "CONTROL CONNECTION DETECTOR: " : "NOTIFY: ",
           "Protocol detection prognosis is now too pessimistic. prtc_dcProtocolUnknown is going "
           "to be returned to Streamgate",
           LineEnd(m_channel));
}

}  // namespace prtc
