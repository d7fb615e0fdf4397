#include "replay_connection.h"

#include <utility>

#include "host/record_decoder.h"
#include "platform/utf.h"

namespace prtc::replay {
namespace {

bool IsSide(int32_t side) { return side == kClient || side == kServer; }

std::vector<uint16_t> Utf16Z(const std::string& text) {
  const std::u16string wide = platform::Utf8ToUtf16(text.data(), text.size());
  std::vector<uint16_t> units(wide.begin(), wide.end());
  units.push_back(0);
  return units;
}

using Slot = ReplayConnection::Slot;

int32_t PRTC_CALL GetInfoCallback(void* hostConnection, ConnectionInfoBlock* block) {
  if (hostConnection == nullptr) return -1;
  auto* slot = static_cast<Slot*>(hostConnection);
  return slot->owner->OnGetConnectionInfo(*slot, block);
}

int32_t PRTC_CALL SendBackCallback(void* hostConnection, uint32_t processMode, int32_t side,
                                   const uint8_t* data, uint32_t length, uint32_t reserved) {
  if (hostConnection == nullptr) return -1;
  auto* slot = static_cast<Slot*>(hostConnection);
  return slot->owner->OnSendBack(*slot, processMode, side, data, length, reserved);
}

int32_t PRTC_CALL AnalyzeCallback(void* hostConnection, int32_t direction, void* record,
                                  uint32_t recordSize, uint32_t reserved) {
  if (hostConnection == nullptr) return 0;
  auto* slot = static_cast<Slot*>(hostConnection);
  return slot->owner->OnAnalyze(*slot, direction, record, recordSize, reserved);
}

}  // namespace

ReplayConnection::ReplayConnection(ConnectionMeta meta, const std::vector<PluginRuntime>& plugins,
                                   ReplayPolicy& policy, const ConnectionSettings& settings,
                                   const std::vector<SinkFactory*>& sinks)
    : m_plugins(plugins),
      m_policy(policy),
      m_settings(settings),
      m_sinkFactories(sinks),
      m_slots(plugins.size()),
      m_machine(*this, MachineProtocols(),
                host::MachineCallbacks{&GetInfoCallback, &SendBackCallback, &AnalyzeCallback},
                settings.machine) {
  m_record.meta = std::move(meta);
  // Room for the events every connection has: an init per protocol, a detection, a mode.
  m_record.events.reserve(plugins.size() + 3);
  m_serverAddress16 = Utf16Z(m_record.meta.server.address);
  if (m_settings.info.externalAddress) m_externalAddress16 = Utf16Z(*m_settings.info.externalAddress);
}

std::vector<host::MachineProtocol> ReplayConnection::MachineProtocols() {
  std::vector<host::MachineProtocol> protocols;
  for (size_t i = 0; i < m_slots.size(); ++i) {
    m_slots[i].owner = this;
    m_slots[i].plugin = i;
    protocols.push_back(
        host::MachineProtocol{&m_plugins[i].api, m_plugins[i].pluginContext, &m_slots[i]});
  }
  return protocols;
}

ReplayConnection::~ReplayConnection() = default;

void ReplayConnection::Start(double time) {
  {
    std::lock_guard lock(m_mutex);
    m_time = time;
    // On the worker, so that what a sink writes follows the connections' own order.
    for (SinkFactory* factory : m_sinkFactories) {
      if (auto sink = factory->Open(m_record.meta)) m_sinks.push_back(std::move(sink));
    }
  }
  m_machine.Start();
}

void ReplayConnection::Initialised(size_t index, int32_t status, bool created) {
  std::lock_guard lock(m_mutex);
  AddEvent(InitEvent{m_plugins[index].api.name, status, created}, true);
}

void ReplayConnection::Answered(size_t index, int32_t result, int32_t protocolId,
                                uint64_t calls) {
  std::lock_guard lock(m_mutex);
  const char* name = m_plugins[index].api.name;
  AddEvent(DetectEvent{name, result, protocolId, calls}, true);
  if (result != prtc_dcProtocolDetected) return;
  if (m_settings.waitsPossible != nullptr && index < 64 && (m_settings.mayWait >> index & 1) != 0) {
    m_settings.waitsPossible->store(true);
  }
  if (m_record.summary.protocol.empty()) {
    m_record.summary.protocol = name;
    m_record.summary.detectedAfter = calls;
  }
  AddEvent(ModeEvent{m_lastMode, prtc_pmProcessModeOn,
                     m_record.summary.chunks[1] + m_record.summary.chunks[2]});
  m_lastMode = prtc_pmProcessModeOn;
}

uint32_t ReplayConnection::ProcessMode() { return m_lastMode.load(); }

void ReplayConnection::Forward(int32_t toSide, std::string_view bytes) {
  std::lock_guard lock(m_mutex);
  Deliver(toSide, bytes, false);
}

void ReplayConnection::Data(int32_t side, std::string_view bytes, double time) {
  if (!IsSide(side) || bytes.empty()) return;
  {
    std::lock_guard lock(m_mutex);
    m_time = time;
    m_record.summary.chunks[side] += 1;
    m_record.summary.bytesIn[side] += bytes.size();
    if (m_settings.checkTransparent) m_transparency.Captured(side, bytes);
  }
  // Blocked: the host drops what comes.
  m_machine.Feed(side, bytes);
}

void ReplayConnection::Gap(int32_t side, uint64_t bytes, double time) {
  if (!IsSide(side) || bytes == 0) return;
  std::lock_guard lock(m_mutex);
  m_time = time;
  m_record.summary.gaps += 1;
  m_missing[side] += bytes;
  AddEvent(GapEvent{side, m_record.summary.bytesIn[side], bytes}, true);
}

void ReplayConnection::Finish(const std::string& reason, double time) {
  {
    std::lock_guard lock(m_mutex);
    m_time = time;
  }
  m_machine.FollowProcessMode();
  const host::ConnectionState state = m_machine.State();
  m_machine.Finish();

  std::lock_guard lock(m_mutex);
  m_record.summary.closeReason = reason;
  m_record.summary.finalState = host::ConnectionStateName(state);
  if (m_settings.checkTransparent) {
    if (state == host::ConnectionState::Blocked) {
      m_transparency.Explain("the library blocked the data");
    }
    for (TransparencyEvent& event : m_transparency.Finish()) {
      if (!event.identical && !event.explained) m_record.summary.transparencyFailed = true;
      AddEvent(std::move(event), true);
    }
  }
  for (auto& sink : m_sinks) sink->Closed(time);
  m_finished.store(true, std::memory_order_release);
}

ConnectionRecord ReplayConnection::TakeRecord() {
  std::lock_guard lock(m_mutex);
  return std::move(m_record);
}

void ReplayConnection::Deliver(int32_t side, std::string_view bytes, bool byLibrary) {
  if (bytes.empty()) return;
  m_record.summary.bytesOut[side] += bytes.size();
  if (byLibrary) m_record.summary.byLibrary[side] += bytes.size();
  if (m_settings.checkTransparent) m_transparency.Delivered(side, bytes);
  for (auto& sink : m_sinks) sink->Delivered(side, bytes, byLibrary, m_time);
}

void ReplayConnection::AddViolation(std::string text) {
  AddEvent(ViolationEvent{std::move(text)});
}

int32_t ReplayConnection::OnGetConnectionInfo(Slot& slot, ConnectionInfoBlock* block) {
  std::lock_guard lock(m_mutex);
  const char* name = m_plugins[slot.plugin].api.name;
  if (block == nullptr) {
    AddViolation(std::string(name) + ": GetConnectionInfo with a null block");
    return -1;
  }
  const bool prepared = block->requestCode == 3 && block->plainAddress == nullptr &&
                        block->extendedAddress == nullptr && block->plainPort == 0 &&
                        block->extendedPort == 0 && block->processId == 0 &&
                        block->unused == 0 && block->cachingTimeLimit == 0 &&
                        block->cachingSizeLimit == 0 && block->externalAddress == nullptr;
  if (!prepared) AddViolation(std::string(name) + ": ConnectionInfoBlock not prepared (3, then 0s)");
  // The server end, in both forms the block has room for.
  block->plainAddress = m_serverAddress16.data();
  block->extendedAddress = m_serverAddress16.data();
  block->plainPort = m_record.meta.server.port;
  block->extendedPort = m_record.meta.server.port;
  block->processId = m_settings.info.processId;
  block->unused = 0;
  block->cachingTimeLimit = m_settings.info.cachingTimeLimit;
  block->cachingSizeLimit = m_settings.info.cachingSizeLimit;
  block->externalAddress = m_externalAddress16.empty() ? nullptr : m_externalAddress16.data();
  return 0;
}

int32_t ReplayConnection::OnSendBack(Slot& slot, uint32_t processMode, int32_t side,
                                     const uint8_t* data, uint32_t length, uint32_t reserved) {
  std::lock_guard lock(m_mutex);
  const char* name = m_plugins[slot.plugin].api.name;
  if (reserved != 0) AddViolation(std::string(name) + ": SendBack reserved word " + std::to_string(reserved));
  if (!IsSide(side)) {
    AddViolation(std::string(name) + ": SendBack to side " + std::to_string(side));
    return 0;
  }
  if (data == nullptr && length != 0) {
    AddViolation(std::string(name) + ": SendBack null data with length " + std::to_string(length));
    return 0;
  }
  if (!m_machine.Owns(slot.plugin)) {
    AddViolation(std::string(name) + ": SendBack of " + std::to_string(length) +
                 " bytes from a protocol that does not own the connection (dropped)");
    return 0;
  }
  if (processMode != m_lastMode) {
    AddEvent(ModeEvent{m_lastMode, processMode,
                       m_record.summary.chunks[1] + m_record.summary.chunks[2]});
    m_lastMode = processMode;
    if (processMode == prtc_pmDataBlocked) m_transparency.Explain("the library blocked the data");
  }
  if (length > 0 && side == m_machine.CallSide()) {
    m_transparency.Explain(std::string("the library answered the ") + SideName(side) + " itself");
  }
  Deliver(side, std::string_view(reinterpret_cast<const char*>(data), length), true);
  return 0;
}

std::string ReplayConnection::Inflate(FtpEvent& event) {
  // A real host inflates what the library flags as deflated.
  constexpr size_t kKeep = 16u << 20;  // inflated bytes kept of one block for the rules
  const host::FtpRequest& request = event.request;
  std::lock_guard lock(m_inflateMutex);
  auto& inflater = m_inflaters[request.fileId];
  if (!inflater) inflater = std::make_unique<ContentInflater>();
  std::string inflated;
  event.inflatedSize = inflater->Inflate(request.content, &inflated, kKeep);
  event.inflateFailed = inflater->Failed();
  if (request.blockKind == prtc_bkLast) m_inflaters.erase(request.fileId);
  return inflated;
}

int32_t ReplayConnection::OnAnalyze(Slot& slot, int32_t direction, void* record,
                                    uint32_t recordSize, uint32_t reserved) {
  const char* name = m_plugins[slot.plugin].api.name;
  std::string problem;
  const host::RecordKind kind = host::ClassifyRecord(record, recordSize, &problem);
  if (kind == host::RecordKind::Unknown) {
    std::lock_guard lock(m_mutex);
    AddViolation(std::string(name) + ": Analyze: " + problem);
    return 0;
  }
  std::vector<std::string> notes;
  if (reserved != 0) notes.push_back("Analyze reserved word " + std::to_string(reserved));
  if (!IsSide(direction)) notes.push_back("Analyze direction " + std::to_string(direction));

  // The policy runs without the lock (it may take as long as it likes).
  if (kind == host::RecordKind::Ftp) {
    auto& ftp = *static_cast<SAnalyzeBlockFTP*>(record);
    FtpEvent event;
    event.direction = direction;
    // The content is copied only for what reads it: a content rule, the record's copy, or the
    // inflated size an event reports.
    const bool deflated = ftp.urlCheck != 1 && ftp.deflateMode != 0;
    const bool readContent = m_settings.keepFileContent || m_policy.ReadsFileContent() ||
                             (deflated && m_settings.maxEvents > 0);
    event.request = host::DecodeFtp(ftp, &problem, readContent);
    event.contentSize = event.request.hasContent ? ftp.contentLength : 0;
    // The rules see the content inflated; the record keeps it as the library gave it.
    host::FtpRequest inflated;
    const host::FtpRequest* seen = &event.request;
    if (deflated && readContent) {
      inflated = event.request;
      inflated.content = Inflate(event);
      seen = &inflated;
    }
    event.verdict = m_policy.OnFtp(*seen, ftp);
    if (event.verdict != 0) event.rule = m_policy.ExplainFtp(*seen);
    event.hostFileContextReturned = ftp.hostFileContext;
    if (!m_settings.keepFileContent) event.request.content.clear();
    std::lock_guard lock(m_mutex);
    if (event.request.urlCheck != 1 && IsSide(direction)) event.missingBefore = m_missing[direction];
    if (!problem.empty()) notes.push_back("Analyze: " + problem);
    for (std::string& note : notes) AddViolation(std::string(name) + ": " + note);
    if (event.verdict == 1) {
      m_transparency.Explain(event.request.urlCheck == 1
                                 ? "URL check of " + event.request.url + " blocked"
                                 : "file content of " + event.request.url + " blocked");
    }
    const int32_t verdict = event.verdict;
    AddEvent(std::move(event));
    return verdict;
  }

  // Nothing would read the request: no event is kept and no rule looks at it.
  if (m_settings.maxEvents == 0 && !m_settings.checkTransparent && !m_policy.ChangesIm()) return 0;
  auto& im = *static_cast<SAnalyzeBlock3*>(record);
  ImEvent event;
  event.direction = direction;
  event.request = host::DecodeIm(im, &problem);
  const bool arraysUsable = im.count == 0 || (im.contentTypes != nullptr &&
                                               im.messageFormats != nullptr &&
                                               im.charsets != nullptr && im.names != nullptr &&
                                               im.texts != nullptr);
  if (arraysUsable) {
    event.verdict = m_policy.OnIm(event.request, im, m_plugins[slot.plugin].reallocate);
    if (m_settings.maxEvents > 0) event.textsAfter = host::ImTexts(im);  // for the report
  } else {
    notes.push_back("Analyze: SAnalyzeBlock3 with null arrays");
  }
  std::lock_guard lock(m_mutex);
  if (!problem.empty()) notes.push_back("Analyze: " + problem);
  for (std::string& note : notes) AddViolation(std::string(name) + ": " + note);
  if (event.verdict == 1) m_transparency.Explain("texts changed by the host's verdict");
  const int32_t verdict = event.verdict;
  AddEvent(std::move(event));
  return verdict;
}

}  // namespace prtc::replay
