#include "host/host_connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/callbacks.h"
#include "host/scripted_policy.h"

namespace prtc::host {
namespace {

std::vector<uint16_t> Units(const uint16_t* text) {
  std::vector<uint16_t> units;
  if (text == nullptr) return units;
  while (*text != 0) units.push_back(*text++);
  return units;
}

TEST(HostConnectionInfo, FillsTheBlockWithUtf16TextsAndNumbers) {
  ConnectionInfo info;
  info.plainAddress = "192.168.1.2";
  info.plainPort = 21;
  info.extendedAddress = "fe80::1";
  info.extendedPort = 2121;
  info.processId = 4242;
  info.cachingTimeLimit = 1500;
  info.cachingSizeLimit = 65536;
  info.externalAddress = "h\xC3\xBC\xF0\x9F\x98\x80";  // h, u-umlaut, U+1F600
  HostConnection connection(info);

  ConnectionInfoBlock block{};
  block.requestCode = 3;
  ASSERT_EQ(GetConnectionInfoCallback(&connection, &block), 0);
  EXPECT_EQ(Units(block.plainAddress),
            std::vector<uint16_t>({'1', '9', '2', '.', '1', '6', '8', '.', '1', '.', '2'}));
  EXPECT_EQ(Units(block.extendedAddress), std::vector<uint16_t>({'f', 'e', '8', '0', ':', ':', '1'}));
  EXPECT_EQ(Units(block.externalAddress), std::vector<uint16_t>({'h', 0xFC, 0xD83D, 0xDE00}));
  EXPECT_EQ(block.plainPort, 21u);
  EXPECT_EQ(block.extendedPort, 2121u);
  EXPECT_EQ(block.processId, 4242u);
  EXPECT_EQ(block.cachingTimeLimit, 1500u);
  EXPECT_EQ(block.cachingSizeLimit, 65536u);
  ASSERT_EQ(connection.InfoRequests().size(), 1u);
  EXPECT_EQ(connection.InfoRequests()[0].requestCode, 3u);
  EXPECT_TRUE(connection.InfoRequests()[0].otherWordsZero);

  // Unset texts are null pointers; a configured error leaves the block alone.
  ConnectionInfo bareInfo;
  bareInfo.plainAddress = "10.0.0.1";
  bareInfo.plainPort = 21;
  HostConnection bare(bareInfo);
  bareInfo.errorResult = -7;
  HostConnection failing(bareInfo);
  ConnectionInfoBlock second{};
  second.requestCode = 3;
  EXPECT_EQ(GetConnectionInfoCallback(&failing, &second), -7);
  EXPECT_EQ(second.plainAddress, nullptr);
  ASSERT_EQ(GetConnectionInfoCallback(&bare, &second), 0);
  EXPECT_NE(second.plainAddress, nullptr);
  EXPECT_EQ(second.extendedAddress, nullptr);
  EXPECT_EQ(second.externalAddress, nullptr);
}

TEST(HostConnectionRecords, ContractFaultsInCallbackArgumentsAreReported) {
  HostConnection connection;
  const uint8_t byte = 'x';
  SendBackCallback(&connection, prtc_pmProcessModeOn, 3, &byte, 1, 0);
  SendBackCallback(&connection, prtc_pmProcessModeOn, 1, &byte, 1, 9);
  SendBackCallback(&connection, prtc_pmProcessModeOn, 1, nullptr, 4, 0);

  SAnalyzeBlockFTP ftp{};
  std::memcpy(ftp.tag, "\0SAnalyzeBlockFTP\0\0", sizeof(ftp.tag));
  EXPECT_EQ(AnalyzeCallback(&connection, 1, &ftp, sizeof(ftp) - 4, 0), 0);  // wrong size
  ftp.tag[19] = 1;
  EXPECT_EQ(AnalyzeCallback(&connection, 1, &ftp, sizeof(ftp), 0), 0);  // unset tag byte
  uint8_t junk[80] = {1, 2, 3};
  EXPECT_EQ(AnalyzeCallback(&connection, 1, junk, sizeof(junk), 0), 0);

  EXPECT_EQ(connection.Violations().size(), 6u);
  for (const AnalyzeEvent& event : connection.Events()) {
    EXPECT_EQ(event.kind, RecordKind::Unknown) << event.problem;
  }
  EXPECT_EQ(connection.LastProcessMode(), prtc_pmProcessModeOn);
}

SAnalyzeBlockFTP FtpRecord(const std::string& url, const std::string* content, uint32_t urlCheck,
                           uint32_t blockKind) {
  SAnalyzeBlockFTP record{};
  std::memcpy(record.tag, "\0SAnalyzeBlockFTP\0\0", sizeof(record.tag));
  record.fileId = 7;
  record.url = reinterpret_cast<const uint8_t*>(url.data());
  record.urlLength = static_cast<uint32_t>(url.size());
  if (content != nullptr) {
    record.content = reinterpret_cast<const uint8_t*>(content->data());
    record.contentLength = static_cast<uint32_t>(content->size());
  }
  record.urlCheck = urlCheck;
  record.fileOffset = blockKind == prtc_bkStart ? 0 : 100;
  record.blockKind = blockKind;
  record.deflateMode = 1;
  return record;
}

TEST(HostConnectionFtp, DecodesRequestsAndAnswersFromTheScript) {
  auto policy = std::make_shared<ScriptedPolicy>();
  policy->QueueVerdicts(RequestKind::UrlCheck, {1});
  policy->QueueVerdicts(RequestKind::FtpContent, {0, 1});
  policy->SetDefaultVerdict(RequestKind::FtpContent, 2);
  policy->SetHostFileContext(0xC0FFEE);
  HostConnection connection;
  connection.SetPolicy(policy);

  const std::string url = "ftp://10.0.0.1/pub/a b.txt";  // not zero-terminated on the wire
  const std::string shortUrl = url.substr(0, url.size() - 4);
  const std::string content("PK\0\x03", 4);
  struct Call {
    SAnalyzeBlockFTP record;
    int32_t verdict;
    uint32_t contextAfter;
  };
  std::vector<Call> calls = {
      {FtpRecord(shortUrl, nullptr, 1, 0), 1, 0},                          // URL: queued 1
      {FtpRecord(url, nullptr, 1, 0), 0, 0},                            // URL: default 0
      {FtpRecord(url, nullptr, 0, prtc_bkStart), 0, 0xC0FFEE},          // content: queued 0
      {FtpRecord(url, &content, 0, prtc_bkRegular), 1, 0},              // content: queued 1
      {FtpRecord(url, &content, 0, prtc_bkLast), 2, 0},                 // content: default 2
  };
  for (Call& call : calls) {
    EXPECT_EQ(AnalyzeCallback(&connection, 2, &call.record, sizeof(call.record), 0), call.verdict);
    EXPECT_EQ(call.record.hostFileContext, call.contextAfter);
  }

  const std::vector<AnalyzeEvent> events = connection.Events();
  ASSERT_EQ(events.size(), calls.size());
  EXPECT_TRUE(connection.Violations().empty());
  EXPECT_EQ(events[0].ftp.url, "ftp://10.0.0.1/pub/a b");
  EXPECT_EQ(events[2].hostFileContextReturned, 0xC0FFEEu);
  EXPECT_FALSE(events[2].ftp.hasContent);
  const FtpRequest& last = events[4].ftp;
  EXPECT_EQ(events[4].kind, RecordKind::Ftp);
  EXPECT_EQ(events[4].direction, 2);
  EXPECT_EQ(events[4].verdict, 2);
  EXPECT_EQ(last.url, url);
  EXPECT_TRUE(last.hasContent);
  EXPECT_EQ(last.content, content);
  EXPECT_EQ(last.fileId, 7u);
  EXPECT_EQ(last.urlCheck, 0u);
  EXPECT_EQ(last.fileOffset, 100u);
  EXPECT_EQ(last.blockKind, static_cast<uint32_t>(prtc_bkLast));
  EXPECT_EQ(last.deflateMode, 1u);
}

// An SAnalyzeBlock3 whose texts live in malloc'd buffers, released by the test's allocator.
int g_reallocations = 0;

bool PRTC_CALL TestReallocate(uint8_t** buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  ++g_reallocations;
  std::free(*buffer);
  *buffer = static_cast<uint8_t*>(std::malloc(size));
  return *buffer != nullptr;
}

class ImGroup {
 public:
  explicit ImGroup(std::vector<std::string> texts) {
    for (const std::string& text : texts) {
      uint8_t* buffer = nullptr;
      TestReallocate(&buffer, static_cast<uint32_t>(text.size() + 1));
      std::memcpy(buffer, text.c_str(), text.size() + 1);
      m_texts.push_back(buffer);
      m_names.push_back(m_names.size() == 0 ? "Message" : "Nick");
      m_contentTypes.push_back(static_cast<uint32_t>(m_contentTypes.size() + 1));
      m_formats.push_back(4);
      m_charsets.push_back(static_cast<uint16_t>(m_charsets.size()));
    }
    std::memcpy(record.tag, "\0SAnalyzeBlock3\0\0", sizeof(record.tag));
    record.senderName = "\"[myself]\" alice (a@x)";
    record.senderNameLength = static_cast<uint32_t>(std::strlen(record.senderName));
    record.senderCharset = 1;
    record.recipientName = "\"\" bob";
    record.recipientNameLength = static_cast<uint32_t>(std::strlen(record.recipientName));
    record.recipientCharset = 3;
    record.contentTypes = m_contentTypes.data();
    record.messageFormats = m_formats.data();
    record.charsets = m_charsets.data();
    record.names = m_names.data();
    record.texts = m_texts.data();
    record.count = static_cast<uint32_t>(m_texts.size());
  }
  ~ImGroup() {
    for (uint8_t* text : m_texts) std::free(text);
  }
  ImGroup(const ImGroup&) = delete;
  ImGroup& operator=(const ImGroup&) = delete;

  std::string Text(size_t i) const { return reinterpret_cast<const char*>(m_texts[i]); }

  SAnalyzeBlock3 record{};

 private:
  std::vector<uint8_t*> m_texts;
  std::vector<const char*> m_names;
  std::vector<uint32_t> m_contentTypes;
  std::vector<uint32_t> m_formats;
  std::vector<uint16_t> m_charsets;
};

TEST(HostConnectionIm, DecodesTheGroup) {
  HostConnection connection;
  ImGroup group({"hello", "nick"});
  EXPECT_EQ(AnalyzeCallback(&connection, 1, &group.record, sizeof(group.record), 0), 0);
  ASSERT_EQ(connection.ImRequests().size(), 1u);
  const ImRequest request = connection.ImRequests()[0];
  EXPECT_EQ(request.sender.text, "\"[myself]\" alice (a@x)");
  EXPECT_EQ(request.sender.length, request.sender.text.size());
  EXPECT_EQ(request.sender.charset, 1);
  EXPECT_EQ(request.recipient.text, "\"\" bob");
  EXPECT_EQ(request.recipient.charset, 3);
  ASSERT_EQ(request.fields.size(), 2u);
  EXPECT_EQ(request.fields[1].name, "Nick");
  EXPECT_EQ(request.fields[1].text, "nick");
  EXPECT_EQ(request.fields[1].contentType, 2u);
  EXPECT_EQ(request.fields[1].messageFormat, 4u);
  EXPECT_EQ(request.fields[1].charset, 1);
  EXPECT_TRUE(connection.Violations().empty());

  // A length that disagrees with the text is a contract fault.
  group.record.senderNameLength = 3;
  AnalyzeCallback(&connection, 1, &group.record, sizeof(group.record), 0);
  EXPECT_EQ(connection.Violations().size(), 1u);
}

TEST(HostConnectionIm, ScriptedReplacementsAndVerdicts) {
  struct Case {
    const char* what;
    TextWriteMode mode;
    std::vector<int32_t> queued;
    std::map<uint32_t, std::string> whole;
    std::vector<std::pair<std::string, std::string>> substrings;
    int32_t verdict;
    std::vector<std::string> after;
    int reallocations;
  };
  const std::vector<Case> cases = {
      {"longer text through ReallocateBuffer", TextWriteMode::InPlaceIfFits, {}, {},
       {{"bad", "[removed]"}}, 1, {"a [removed] [removed] word", "nick"}, 1},
      {"shorter text in place", TextWriteMode::InPlaceIfFits, {}, {}, {{"bad", "*"}}, 1,
       {"a * * word", "nick"}, 0},
      {"reallocate even when it fits", TextWriteMode::Reallocate, {}, {}, {{"bad", "*"}}, 1,
       {"a * * word", "nick"}, 1},
      {"whole text by index wins over rules", TextWriteMode::Reallocate, {}, {{1, "X"}},
       {{"nick", "Y"}}, 1, {"a bad bad word", "X"}, 1},
      {"no match gives the default", TextWriteMode::Reallocate, {}, {}, {{"zzz", "y"}}, 0,
       {"a bad bad word", "nick"}, 0},
      {"a queued verdict wins over a change", TextWriteMode::Reallocate, {5}, {},
       {{"bad", "ok"}}, 5, {"a ok ok word", "nick"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->SetWriteMode(c.mode);
    policy->QueueVerdicts(RequestKind::ImGroup, c.queued);
    for (const auto& [index, text] : c.whole) policy->ReplaceText(index, text);
    for (const auto& [from, to] : c.substrings) policy->AddReplacement(from, to);
    HostConnection connection;
    connection.SetPolicy(policy);
    connection.SetReallocate(&TestReallocate);

    ImGroup group({"a bad bad word", "nick"});
    g_reallocations = 0;
    EXPECT_EQ(AnalyzeCallback(&connection, 1, &group.record, sizeof(group.record), 0), c.verdict);
    EXPECT_EQ(group.Text(0), c.after[0]);
    EXPECT_EQ(group.Text(1), c.after[1]);
    EXPECT_EQ(g_reallocations, c.reallocations);
    ASSERT_EQ(connection.Events().size(), 1u);
    EXPECT_EQ(connection.Events()[0].textsAfter, c.after);
    EXPECT_EQ(connection.Events()[0].im.fields[0].text, "a bad bad word");
  }
}

TEST(HostConnectionIm, HookDecidesAloneOrFallsThrough) {
  auto policy = std::make_shared<ScriptedPolicy>();
  policy->SetDefaultVerdict(3);
  int calls = 0;
  policy->SetImHook([&](const ImRequest& request, SAnalyzeBlock3&,
                        ReallocateBufferProc) -> std::optional<int32_t> {
    ++calls;
    if (request.fields[0].text == "ask") return 9;
    return std::nullopt;
  });
  HostConnection connection;
  connection.SetPolicy(policy);
  ImGroup ask({"ask"});
  ImGroup other({"other"});
  EXPECT_EQ(AnalyzeCallback(&connection, 1, &ask.record, sizeof(ask.record), 0), 9);
  EXPECT_EQ(AnalyzeCallback(&connection, 1, &other.record, sizeof(other.record), 0), 3);
  EXPECT_EQ(calls, 2);
}

TEST(HostConnectionRecords, SendBackFromManyThreadsLosesNothing) {
  HostConnection connection;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t] = std::this_thread::get_id();
      const uint8_t bytes[3] = {static_cast<uint8_t>('a' + t), '-', '.'};
      for (int i = 0; i < kPerThread; ++i) {
        SendBackCallback(&connection, prtc_pmProcessModeOn, 1 + (i % 2), bytes, 3, 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<Delivery> deliveries = connection.Deliveries();
  ASSERT_EQ(deliveries.size(), static_cast<size_t>(kThreads * kPerThread));
  std::map<std::thread::id, int> perThread;
  for (const Delivery& d : deliveries) {
    ++perThread[d.thread];
    EXPECT_EQ(d.bytes.size(), 3u);
    EXPECT_EQ(d.source, DeliverySource::Library);
  }
  for (const std::thread::id& id : ids) EXPECT_EQ(perThread[id], kPerThread);
  EXPECT_EQ(connection.Delivered(1).size(), static_cast<size_t>(3 * kThreads * kPerThread / 2));
  EXPECT_EQ(connection.Deliveries(2).size(), static_cast<size_t>(kThreads * kPerThread / 2));
  EXPECT_EQ(connection.DeliveryCount(2), static_cast<uint64_t>(kThreads * kPerThread / 2));
}

TEST(HostConnectionRecords, CountsOnlyKeepsCountersButNoList) {
  HostConnection connection;
  connection.SetRecording(HostConnection::Recording::CountsOnly);
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  SendBackCallback(&connection, prtc_pmProcessModeOn, 2, bytes, 5, 0);
  SendBackCallback(&connection, prtc_pmExitProcessMode, 2, bytes, 3, 0);
  connection.RecordHostForwarded(1, "ab");
  EXPECT_TRUE(connection.Deliveries().empty());
  EXPECT_EQ(connection.DeliveryCount(2), 2u);
  EXPECT_EQ(connection.DeliveredSize(2), 8u);
  EXPECT_EQ(connection.DeliveredSize(1), 2u);
  EXPECT_EQ(connection.LastProcessMode(), prtc_pmExitProcessMode);
}

}  // namespace
}  // namespace prtc::host
