#include "frame/protocoller_context.h"

#include <cstring>

namespace prtc {

namespace {
const char* LineEnd(LogChannel channel) { return channel == LogChannel::Ftp ? "\n" : "\r\n"; }
}  // namespace

ProtocollerContext::ProtocollerContext(void* hostConnection, PluginContext* pluginContext,
                                       LogChannel channel)
    : m_hostConnection(hostConnection),
      m_pluginContext(pluginContext),
      m_channel(channel),
      m_holdBackCap(pluginContext != nullptr ? pluginContext->m_holdBackCap : kDefaultHoldBackCap) {}

ProtocollerContext::~ProtocollerContext() = default;

void ProtocollerContext::Reset() {
  m_passCounter = 0;
  ClearCache(true);
  ClearCache(false);
}

void ProtocollerContext::Cleanup(int32_t, SendBack, Analyze) {}

void ProtocollerContext::StoreCache(bool clientSide, const uint8_t* bytes, uint32_t length) {
  ByteBuffer& cache = Cache(clientSide);
  if (length > cache.Length()) {
    // The bytes may lie in the old cache (a protocoller re-storing part of it): copy first.
    ByteBuffer fresh;
    fresh.Reallocate(length + length / 2);
    if (length > 0) std::memcpy(fresh.Data(), bytes, length);
    cache = std::move(fresh);
  } else if (length > 0) {
    std::memmove(cache.Data(), bytes, length);
  }
  CacheSize(clientSide) = length;
  if (length > m_holdBackCap && m_processMode == prtc_pmProcessModeOn) {
    m_processMode = prtc_pmExitProcessMode;
  }
}

void ProtocollerContext::ClearCache(bool clientSide) {
  Cache(clientSide).Release();
  CacheSize(clientSide) = 0;
}

void ProtocollerContext::AssembleMain(bool clientSide, const uint8_t* bytes, uint32_t length,
                                      uint32_t zeroFill) {
  const uint32_t cached = CacheSize(clientSide);
  const uint64_t total64 = uint64_t(cached) + length + zeroFill;
  if (total64 + 1 > 0xFFFFFFFFull / 2) throw std::bad_alloc();
  const uint32_t total = static_cast<uint32_t>(total64);
  if (total + 1 > m_data.Length()) m_data.Reallocate((total + 1) + (total + 1) / 2);
  if (cached > 0) std::memcpy(m_data.Data(), Cache(clientSide).Data(), cached);
  if (bytes != nullptr && length > 0) std::memcpy(m_data.Data() + cached, bytes, length);
  m_data.Data()[total] = 0;
}

void ProtocollerContext::PrependCache(int32_t direction, const uint8_t* bytes, uint32_t length,
                                      uint32_t zeroFill) {
  if (bytes == nullptr || length == 0) return;
  const bool clientSide = direction == 1;
  const uint32_t cached = CacheSize(clientSide);
  AssembleMain(clientSide, bytes, length, zeroFill);
  ClearCache(clientSide);
  m_dataSize = length + cached;
  if (zeroFill != 0) std::memset(m_data.Data() + m_dataSize, 0, zeroFill);
}

void ProtocollerContext::SetMain(const uint8_t* bytes, uint32_t length) {
  if (length > m_data.Length()) {
    ByteBuffer fresh;
    fresh.Reallocate(length + length / 2);
    if (length > 0) std::memcpy(fresh.Data(), bytes, length);
    m_data = std::move(fresh);
  } else if (length > 0) {
    std::memmove(m_data.Data(), bytes, length);
  }
  m_dataSize = length;
}

void ProtocollerContext::SetMainAdopt(uint8_t* array, uint32_t length) {
  try {
    SetMain(array, length);
  } catch (...) {
    ReleaseArray(array);
    throw;
  }
  ReleaseArray(array);
}

ByteBuffer ProtocollerContext::CopyCache(bool clientSide) const {
  const ByteBuffer& cache = clientSide ? m_clientCache : m_serverCache;
  ByteBuffer copy;
  if (cache.Length() > 0) {
    copy.Reallocate(cache.Length());
    std::memcpy(copy.Data(), cache.Data(), cache.Length());
  }
  return copy;
}

bool ProtocollerContext::BeginProcess(int32_t direction, const uint8_t* data, uint32_t size,
                                      SendBack sendBack, Analyze analyze, uint32_t zeroFill) {
  if (m_processMode != prtc_pmProcessModeOn) return false;
  m_direction = direction;
  m_sendBack = sendBack;
  m_analyze = analyze;
  if (data == nullptr || size == 0) {
    m_dataSize = 0;
    return true;
  }
  try {
    PrependCache(direction, data, size, zeroFill);
  } catch (...) {
    // No memory to assemble the chunk: deliver what was held and the chunk as they are.
    LogProcessException(true);
    const bool clientSide = direction == 1;
    const int32_t side = OppositeSide(direction);
    DeliverRaw(sendBack, side, Cache(clientSide).Data(), CacheSize(clientSide));
    ClearCache(clientSide);
    DeliverRaw(sendBack, side, data, size);
    m_dataSize = 0;
    return false;
  }
  return true;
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
  if (m_dataSize > 0) {
    DeliverRaw(m_sendBack, OppositeSide(m_direction), m_data.Data(), m_dataSize);
    m_dataSize = 0;
  }
  if (m_processMode == prtc_pmExitProcessMode) {
    DeliverHeldBack(m_sendBack);
  } else if (m_processMode != prtc_pmProcessModeOn) {
    // Blocked: what is held back stays removed.
    ClearCache(true);
    ClearCache(false);
  }
}

void ProtocollerContext::DeliverHeldBack(SendBack sendBack) {
  DeliverRaw(sendBack, 2, m_clientCache.Data(), m_clientCacheSize);
  ClearCache(true);
  DeliverRaw(sendBack, 1, m_serverCache.Data(), m_serverCacheSize);
  ClearCache(false);
}

void ProtocollerContext::DeliverRaw(SendBack sendBack, int32_t side, const uint8_t* bytes,
                                    uint32_t length) {
  if (sendBack != nullptr && bytes != nullptr && length > 0) {
    sendBack(m_hostConnection, m_processMode, side, bytes, length, 0);
  }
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
