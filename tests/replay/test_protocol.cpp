#include "test_protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "frame/allocator.h"

namespace prtc::replay::test {
namespace {

struct Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::map<std::string, bool> woken;
  std::map<std::string, bool> inTime;
  std::string value;
  std::vector<std::vector<std::thread::id>> threads;
};

Shared& State() {
  static Shared shared;
  return shared;
}

struct Connection {
  void* host = nullptr;
  size_t index = 0;
  std::string valueAtInit;
  uint32_t mode = 0;
  std::string held;
};

bool Starts(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

void Send(Connection& c, SendBack sendBack, int32_t side, std::string_view bytes) {
  sendBack(c.host, c.mode, side, reinterpret_cast<const uint8_t*>(bytes.data()),
           static_cast<uint32_t>(bytes.size()), 0);
}

int32_t AnalyzeFtp(Connection& c, Analyze analyze, int32_t direction, std::string_view url,
                   uint32_t urlCheck, uint32_t kind, std::string_view content) {
  SAnalyzeBlockFTP record{};
  std::memcpy(record.tag + 1, "SAnalyzeBlockFTP", 16);
  record.fileId = urlCheck ? 0 : 5;
  record.url = reinterpret_cast<const uint8_t*>(url.data());
  record.urlLength = static_cast<uint32_t>(url.size());
  record.content = content.empty() ? nullptr : reinterpret_cast<const uint8_t*>(content.data());
  record.contentLength = static_cast<uint32_t>(content.size());
  record.urlCheck = urlCheck;
  record.blockKind = urlCheck ? 0 : kind;
  return analyze(c.host, direction, &record, sizeof(record), 0);
}

std::string AnalyzeIm(Connection& c, Analyze analyze, int32_t direction, std::string_view text) {
  uint8_t* buffer = AllocateArray(text.size() + 1);
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  uint32_t contentType = 0;
  uint32_t messageFormat = 0;
  uint16_t charset = 1;
  const char* name = "Message";
  uint8_t* texts[1] = {buffer};
  SAnalyzeBlock3 record{};
  std::memcpy(record.tag + 1, "SAnalyzeBlock3", 14);
  record.senderName = "alice";
  record.senderNameLength = 5;
  record.recipientName = "bob";
  record.recipientNameLength = 3;
  record.contentTypes = &contentType;
  record.messageFormats = &messageFormat;
  record.charsets = &charset;
  record.names = &name;
  record.texts = texts;
  record.count = 1;
  analyze(c.host, direction, &record, sizeof(record), 0);
  std::string after(reinterpret_cast<const char*>(texts[0]));
  ReleaseArray(texts[0]);
  return after;
}

int32_t PRTC_CALL Init(const uint8_t*, void** pluginContext, void** reallocate) {
  if (pluginContext != nullptr) *pluginContext = &State();
  if (reallocate != nullptr) *reallocate = reinterpret_cast<void*>(&prtc::ReallocateBuffer);
  return 0;
}

int32_t PRTC_CALL Done(void*) { return 0; }

int32_t PRTC_CALL ConnectionInit(void*, void* host, GetConnectionInfo, void** connection) {
  auto c = std::make_unique<Connection>();
  c->host = host;
  Shared& s = State();
  std::lock_guard lock(s.mutex);
  c->valueAtInit = s.value;
  c->index = s.threads.size();
  s.threads.emplace_back();
  *connection = c.release();
  return 0;
}

int32_t PRTC_CALL ConnectionDetect(void* connection, int32_t, const uint8_t* data, uint32_t size,
                                   int32_t* protocolId, int32_t* result) {
  const std::string_view chunk(reinterpret_cast<const char*>(data), size);
  if (protocolId != nullptr) *protocolId = -1;
  *result = prtc_dcNeedMoreData;
  if (Starts(chunk, "HELO")) {
    *result = prtc_dcProtocolDetected;
    if (protocolId != nullptr) *protocolId = kTestProtocolId;
    static_cast<Connection*>(connection)->mode = prtc_pmProcessModeOn;
  } else if (Starts(chunk, "NOPE")) {
    *result = prtc_dcProtocolUnknown;
  }
  return 0;
}

int32_t PRTC_CALL ConnectionProcess(void* connection, int32_t direction, const uint8_t* data,
                                    uint32_t size, SendBack sendBack, Analyze analyze) {
  auto& c = *static_cast<Connection*>(connection);
  if (c.mode != prtc_pmProcessModeOn) return 0;
  const std::string_view chunk(reinterpret_cast<const char*>(data), size);
  const int32_t to = 3 - direction;
  Shared& s = State();
  {
    std::lock_guard lock(s.mutex);
    s.threads[c.index].push_back(std::this_thread::get_id());
  }
  if (Starts(chunk, "WAIT:")) {
    const std::string key(chunk.substr(5));
    std::unique_lock lock(s.mutex);
    const bool woken = s.wake.wait_for(lock, std::chrono::seconds(10), [&] { return s.woken[key]; });
    s.inTime[key] = woken;
  } else if (Starts(chunk, "WAKE:")) {
    std::lock_guard lock(s.mutex);
    s.woken[std::string(chunk.substr(5))] = true;
    s.wake.notify_all();
  } else if (Starts(chunk, "POKE")) {
    s.wake.notify_all();  // wakes the waiters without releasing any: they look and sleep again
  } else if (Starts(chunk, "SET:")) {
    std::lock_guard lock(s.mutex);
    s.value = std::string(chunk.substr(4));
  } else if (Starts(chunk, "GET")) {
    Send(c, sendBack, to, "GOT:" + c.valueAtInit);
    return 0;
  } else if (Starts(chunk, "URL:")) {
    if (AnalyzeFtp(c, analyze, direction, chunk.substr(4), 1, 0, {}) == 1) {
      Send(c, sendBack, direction, "550 blocked\r\n");
      return 0;
    }
  } else if (Starts(chunk, "FILE:")) {
    const std::string_view url = "host/file";
    const int32_t start = AnalyzeFtp(c, analyze, direction, url, 0, prtc_bkStart, {});
    if (start != 2) {
      if (AnalyzeFtp(c, analyze, direction, url, 0, prtc_bkRegular, chunk.substr(5)) == 1) {
        c.mode = prtc_pmDataBlocked;
        Send(c, sendBack, to, {});
        return 0;
      }
      AnalyzeFtp(c, analyze, direction, url, 0, prtc_bkLast, {});
    }
  } else if (Starts(chunk, "IM:")) {
    Send(c, sendBack, to, "IM:" + AnalyzeIm(c, analyze, direction, chunk.substr(3)));
    return 0;
  } else if (Starts(chunk, "EXIT")) {
    c.mode = prtc_pmExitProcessMode;
  } else if (Starts(chunk, "HOLD")) {
    c.held.append(chunk);
    return 0;
  } else if (Starts(chunk, "MANGLE")) {
    Send(c, sendBack, to, "mangle");
    return 0;
  }
  Send(c, sendBack, to, chunk);
  return 0;
}

int32_t PRTC_CALL ConnectionDone(void* connection, SendBack sendBack, Analyze) {
  std::unique_ptr<Connection> c(static_cast<Connection*>(connection));
  if (c && !c->held.empty()) Send(*c, sendBack, prtc_sdServer, c->held);
  return 0;
}

}  // namespace

host::ProtocolApi TestProtocolApi(const char* name) {
  host::ProtocolApi api;
  api.name = name;
  api.protocolId = kTestProtocolId;
  api.Init = &Init;
  api.Done = &Done;
  api.ConnectionInit = &ConnectionInit;
  api.ConnectionDetect = &ConnectionDetect;
  api.ConnectionProcess = &ConnectionProcess;
  api.ConnectionDone = &ConnectionDone;
  return api;
}

void ResetTestProtocol() {
  Shared& s = State();
  std::lock_guard lock(s.mutex);
  s.woken.clear();
  s.inTime.clear();
  s.value.clear();
  s.threads.clear();
}

bool WokenInTime(const std::string& key) {
  Shared& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.inTime.find(key);
  return it != s.inTime.end() && it->second;
}

std::vector<std::vector<std::thread::id>> ProcessThreads() {
  Shared& s = State();
  std::lock_guard lock(s.mutex);
  return s.threads;
}

}  // namespace prtc::replay::test
