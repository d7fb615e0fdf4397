#include "tests/host/fake_protocol.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace prtc::host::test {

std::atomic<int> g_fakeReallocations{0};

namespace {

struct FakePlugin {
  int unused = 0;
};
FakePlugin g_plugin;

struct FakeConnection {
  void* hostConnection = nullptr;
  uint32_t processMode = 0;
  std::string held;
};

bool PRTC_CALL FakeReallocate(uint8_t** buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  std::free(*buffer);
  *buffer = static_cast<uint8_t*>(std::malloc(size));
  ++g_fakeReallocations;
  return *buffer != nullptr;
}

int32_t PRTC_CALL FakeInit(const uint8_t*, void** pluginContext, void** reallocateBuffer) {
  if (pluginContext != nullptr) *pluginContext = &g_plugin;
  if (reallocateBuffer != nullptr) *reallocateBuffer = reinterpret_cast<void*>(&FakeReallocate);
  return 0;
}

int32_t PRTC_CALL FakeDone(void*) { return 0; }

int32_t PRTC_CALL FakeConnectionInit(void*, void* hostConnection, GetConnectionInfo getInfo,
                                     void** connection) {
  ConnectionInfoBlock block{};
  block.requestCode = 3;
  if (const int32_t status = getInfo(hostConnection, &block); status != 0) return status;
  auto fake = std::make_unique<FakeConnection>();
  fake->hostConnection = hostConnection;
  *connection = fake.release();
  return 0;
}

int32_t PRTC_CALL FakeConnectionDetect(void* connection, int32_t direction, const uint8_t* data,
                                       uint32_t size, int32_t* protocolId, int32_t* result) {
  if (protocolId != nullptr) *protocolId = -1;
  *result = prtc_dcNeedMoreData;
  if (direction != 1 && direction != 2) return 0;
  const std::string_view chunk(reinterpret_cast<const char*>(data), size);
  if (chunk.starts_with("HELO")) {
    *result = prtc_dcProtocolDetected;
    if (protocolId != nullptr) *protocolId = kFakeProtocolId;
    static_cast<FakeConnection*>(connection)->processMode = prtc_pmProcessModeOn;
  } else if (chunk.starts_with("NOPE")) {
    *result = prtc_dcProtocolUnknown;
  }
  return 0;
}

int32_t AnalyzeText(FakeConnection& fake, int32_t direction, std::string_view text,
                    Analyze analyze, std::string* after) {
  uint8_t* buffer = nullptr;
  FakeReallocate(&buffer, static_cast<uint32_t>(text.size() + 1));
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  const uint32_t contentType = 0;
  const uint32_t messageFormat = 0;
  const uint16_t charset = 1;
  const char* name = "Message";

  SAnalyzeBlock3 record{};
  std::memcpy(record.tag, "\0SAnalyzeBlock3\0\0", sizeof(record.tag));
  record.senderName = "\"[myself]\" alice";
  record.senderNameLength = static_cast<uint32_t>(std::strlen(record.senderName));
  record.recipientName = "\"\" bob";
  record.recipientNameLength = static_cast<uint32_t>(std::strlen(record.recipientName));
  record.contentTypes = &contentType;
  record.messageFormats = &messageFormat;
  record.charsets = &charset;
  record.names = &name;
  record.texts = &buffer;
  record.count = 1;
  const int32_t verdict = analyze(fake.hostConnection, direction, &record, sizeof(record), 0);
  *after = reinterpret_cast<const char*>(buffer);
  std::free(buffer);
  return verdict;
}

int32_t PRTC_CALL FakeConnectionProcess(void* connection, int32_t direction, const uint8_t* data,
                                        uint32_t size, SendBack sendBack, Analyze analyze) {
  auto& fake = *static_cast<FakeConnection*>(connection);
  if (fake.processMode != prtc_pmProcessModeOn) return 0;
  std::string chunk(reinterpret_cast<const char*>(data), size);
  const int32_t to = 3 - direction;
  if (chunk.starts_with("HOLD")) {
    fake.held += chunk;
    return 0;
  }
  if (chunk.starts_with("EXIT")) fake.processMode = prtc_pmExitProcessMode;
  if (chunk.starts_with("BLOCK")) {
    fake.processMode = prtc_pmDataBlocked;
    chunk.clear();
  }
  if (chunk.starts_with("IM:")) {
    std::string after;
    AnalyzeText(fake, direction, std::string_view(chunk).substr(3), analyze, &after);
    chunk = "IM:" + after;
  }
  sendBack(fake.hostConnection, fake.processMode, to,
           reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<uint32_t>(chunk.size()), 0);
  return 0;
}

int32_t PRTC_CALL FakeConnectionDone(void* connection, SendBack sendBack, Analyze) {
  std::unique_ptr<FakeConnection> fake(static_cast<FakeConnection*>(connection));
  if (fake && !fake->held.empty()) {
    sendBack(fake->hostConnection, fake->processMode, prtc_sdServer,
             reinterpret_cast<const uint8_t*>(fake->held.data()),
             static_cast<uint32_t>(fake->held.size()), 0);
  }
  return 0;
}

}  // namespace

ProtocolApi FakeProtocolApi() {
  return ProtocolApi{"fake",
                     kFakeProtocolId,
                     &FakeInit,
                     &FakeDone,
                     &FakeConnectionInit,
                     &FakeConnectionDetect,
                     &FakeConnectionProcess,
                     &FakeConnectionDone};
}

}  // namespace prtc::host::test
