#include "host/host_connection.h"

#include <utility>

#include "host/record_decoder.h"
#include "platform/utf.h"

namespace prtc::host {
namespace {

std::vector<uint16_t> ToUtf16Z(const std::optional<std::string>& text) {
  std::vector<uint16_t> units;
  if (!text) return units;
  const std::u16string wide = platform::Utf8ToUtf16(text->data(), text->size());
  units.assign(wide.begin(), wide.end());
  units.push_back(0);
  return units;
}

const uint16_t* Pointer(const std::vector<uint16_t>& units) {
  return units.empty() ? nullptr : units.data();
}

bool IsSide(int32_t side) { return side == prtc_sdClient || side == prtc_sdServer; }

}  // namespace

void HostConnection::SetConnectionInfo(const ConnectionInfo& info) {
  std::lock_guard lock(m_mutex);
  m_info = info;
  m_plainAddress = ToUtf16Z(info.plainAddress);
  m_extendedAddress = ToUtf16Z(info.extendedAddress);
  m_externalAddress = ToUtf16Z(info.externalAddress);
}

void HostConnection::SetRecording(Recording recording) {
  std::lock_guard lock(m_mutex);
  m_recording = recording;
}

void HostConnection::SetPolicy(std::shared_ptr<Policy> policy) {
  std::lock_guard lock(m_mutex);
  m_policy = std::move(policy);
}

void HostConnection::SetReallocate(ReallocateBufferProc realloc) {
  std::lock_guard lock(m_mutex);
  m_realloc = realloc;
}

ReallocateBufferProc HostConnection::Reallocate() const {
  std::lock_guard lock(m_mutex);
  return m_realloc;
}

int32_t HostConnection::OnGetConnectionInfo(ConnectionInfoBlock* block) {
  std::lock_guard lock(m_mutex);
  if (block == nullptr) {
    AddViolation("GetConnectionInfo with a null block");
    return -1;
  }
  InfoRequest request;
  request.requestCode = block->requestCode;
  request.otherWordsZero = block->plainAddress == nullptr && block->extendedAddress == nullptr &&
                           block->plainPort == 0 && block->extendedPort == 0 &&
                           block->processId == 0 && block->unused == 0 &&
                           block->cachingTimeLimit == 0 && block->cachingSizeLimit == 0 &&
                           block->externalAddress == nullptr;
  m_infoRequests.push_back(request);
  if (m_info.errorResult != 0) return m_info.errorResult;
  block->plainAddress = Pointer(m_plainAddress);
  block->extendedAddress = Pointer(m_extendedAddress);
  block->plainPort = m_info.plainPort;
  block->extendedPort = m_info.extendedPort;
  block->processId = m_info.processId;
  block->cachingTimeLimit = m_info.cachingTimeLimit;
  block->cachingSizeLimit = m_info.cachingSizeLimit;
  block->externalAddress = Pointer(m_externalAddress);
  return 0;
}

int32_t HostConnection::OnSendBack(uint32_t processMode, int32_t side, const uint8_t* data,
                                   uint32_t length, uint32_t reserved) {
  std::lock_guard lock(m_mutex);
  if (reserved != 0) AddViolation("SendBack reserved word " + std::to_string(reserved));
  if (!IsSide(side)) AddViolation("SendBack to side " + std::to_string(side));
  if (data == nullptr && length != 0) {
    AddViolation("SendBack null data with length " + std::to_string(length));
  }
  m_lastProcessMode = processMode;
  const std::string_view bytes = data == nullptr
                                     ? std::string_view()
                                     : std::string_view(reinterpret_cast<const char*>(data), length);
  Keep(DeliverySource::Library, side, processMode, bytes);
  return 0;
}

int32_t HostConnection::OnAnalyze(int32_t direction, void* record, uint32_t recordSize,
                                  uint32_t reserved) {
  AnalyzeEvent event;
  event.direction = direction;
  event.recordSize = recordSize;
  event.thread = std::this_thread::get_id();
  event.kind = ClassifyRecord(record, recordSize, &event.problem);

  std::shared_ptr<Policy> policy;
  ReallocateBufferProc realloc = nullptr;
  {
    std::lock_guard lock(m_mutex);
    policy = m_policy;
    realloc = m_realloc;
  }

  // The policy runs without the lock, so hooks may read this connection's records.
  std::string decodeProblem;
  if (event.kind == RecordKind::Ftp) {
    auto& ftp = *static_cast<SAnalyzeBlockFTP*>(record);
    event.ftp = DecodeFtp(ftp, &decodeProblem);
    event.verdict = policy ? policy->OnFtp(event.ftp, ftp) : 0;
    event.hostFileContextReturned = ftp.hostFileContext;
  } else if (event.kind == RecordKind::Im) {
    auto& im = *static_cast<SAnalyzeBlock3*>(record);
    event.im = DecodeIm(im, &decodeProblem);
    const bool arraysUsable = im.count == 0 || (im.contentTypes != nullptr &&
                                                 im.messageFormats != nullptr &&
                                                 im.charsets != nullptr && im.names != nullptr &&
                                                 im.texts != nullptr);
    if (arraysUsable) {
      event.verdict = policy ? policy->OnIm(event.im, im, realloc) : 0;
      event.textsAfter = ImTexts(im);
    }
  }

  std::lock_guard lock(m_mutex);
  if (reserved != 0) AddViolation("Analyze reserved word " + std::to_string(reserved));
  if (!IsSide(direction)) AddViolation("Analyze direction " + std::to_string(direction));
  if (event.kind == RecordKind::Unknown) AddViolation("Analyze: " + event.problem);
  if (!decodeProblem.empty()) AddViolation("Analyze: " + decodeProblem);
  const int32_t verdict = event.verdict;
  m_events.push_back(std::move(event));
  return verdict;
}

void HostConnection::RecordHostForwarded(int32_t side, std::string_view bytes) {
  std::lock_guard lock(m_mutex);
  Keep(DeliverySource::HostForwarded, side, 0, bytes);
}

void HostConnection::RecordHostDropped(int32_t direction, std::string_view bytes) {
  std::lock_guard lock(m_mutex);
  m_dropped.push_back(DroppedChunk{direction, Bytes(bytes)});
}

std::vector<Delivery> HostConnection::Deliveries() const {
  std::lock_guard lock(m_mutex);
  return m_deliveries;
}

std::vector<Delivery> HostConnection::Deliveries(int32_t side) const {
  std::lock_guard lock(m_mutex);
  std::vector<Delivery> out;
  for (const Delivery& d : m_deliveries) {
    if (d.side == side) out.push_back(d);
  }
  return out;
}

Bytes HostConnection::Delivered(int32_t side) const {
  std::lock_guard lock(m_mutex);
  Bytes out;
  for (const Delivery& d : m_deliveries) {
    if (d.side == side) out += d.bytes;
  }
  return out;
}

Bytes HostConnection::Delivered(int32_t side, DeliverySource source) const {
  std::lock_guard lock(m_mutex);
  Bytes out;
  for (const Delivery& d : m_deliveries) {
    if (d.side == side && d.source == source) out += d.bytes;
  }
  return out;
}

std::vector<DroppedChunk> HostConnection::Dropped() const {
  std::lock_guard lock(m_mutex);
  return m_dropped;
}

std::vector<AnalyzeEvent> HostConnection::Events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::vector<FtpRequest> HostConnection::FtpRequests() const {
  std::lock_guard lock(m_mutex);
  std::vector<FtpRequest> out;
  for (const AnalyzeEvent& e : m_events) {
    if (e.kind == RecordKind::Ftp) out.push_back(e.ftp);
  }
  return out;
}

std::vector<ImRequest> HostConnection::ImRequests() const {
  std::lock_guard lock(m_mutex);
  std::vector<ImRequest> out;
  for (const AnalyzeEvent& e : m_events) {
    if (e.kind == RecordKind::Im) out.push_back(e.im);
  }
  return out;
}

std::vector<InfoRequest> HostConnection::InfoRequests() const {
  std::lock_guard lock(m_mutex);
  return m_infoRequests;
}

uint64_t HostConnection::DeliveryCount(int32_t side) const {
  std::lock_guard lock(m_mutex);
  return m_deliveryCount[IsSide(side) ? side : 0];
}

uint64_t HostConnection::DeliveredSize(int32_t side) const {
  std::lock_guard lock(m_mutex);
  return m_deliveredSize[IsSide(side) ? side : 0];
}

uint32_t HostConnection::LastProcessMode() const {
  std::lock_guard lock(m_mutex);
  return m_lastProcessMode;
}

void HostConnection::NoteDetected() {
  std::lock_guard lock(m_mutex);
  m_lastProcessMode = prtc_pmProcessModeOn;
}

std::vector<std::string> HostConnection::Violations() const {
  std::lock_guard lock(m_mutex);
  return m_violations;
}

void HostConnection::ClearRecords() {
  std::lock_guard lock(m_mutex);
  m_deliveries.clear();
  for (int i = 0; i < 3; ++i) m_deliveryCount[i] = m_deliveredSize[i] = 0;
  m_dropped.clear();
  m_events.clear();
  m_infoRequests.clear();
  m_violations.clear();
}

void HostConnection::Keep(DeliverySource source, int32_t side, uint32_t processMode,
                          std::string_view bytes) {
  const int index = IsSide(side) ? side : 0;
  ++m_deliveryCount[index];
  m_deliveredSize[index] += bytes.size();
  if (m_recording != Recording::Full) return;
  m_deliveries.push_back(
      Delivery{source, side, processMode, Bytes(bytes), std::this_thread::get_id()});
}

void HostConnection::AddViolation(std::string text) { m_violations.push_back(std::move(text)); }

}  // namespace prtc::host
