#include "ftp/data_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame/entry_points.h"
#include "ftp/connection_info.h"
#include "ftp/keep_alive.h"
#include "host/callbacks.h"
#include "host/host_connection.h"
#include "host/scripted_policy.h"

namespace prtc::ftp {
namespace {

using host::FtpRequest;

constexpr const char* kServer = "10.0.0.5";
constexpr uint16_t kPort = 40000;
constexpr const char* kUrl = "10.0.0.5/pub/file.bin";

std::string Block(uint8_t descriptor, const std::string& data) {
  std::string out;
  out.push_back(char(descriptor));
  out.push_back(char(data.size() >> 8));
  out.push_back(char(data.size() & 0xFF));
  return out + data;
}

std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = char(seed >> 16);
  }
  return out;
}

std::vector<std::string> Cut(const std::string& bytes, size_t piece) {
  std::vector<std::string> out;
  for (size_t i = 0; i < bytes.size(); i += piece) out.push_back(bytes.substr(i, piece));
  return out;
}

std::string Contents(const std::vector<FtpRequest>& requests) {
  std::string out;
  for (const FtpRequest& r : requests) out += r.content;
  return out;
}

// A data connection bound to an activated prediction, driven directly through the entry logic
// with the host simulator's callbacks. The prediction's first hold belongs to the "control
// connection" of the fixture.
class DataConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    plugin = std::make_unique<FtpPluginContext>();
    prediction = plugin->CreatePrediction(kServer, kPort);
    ASSERT_NE(prediction, nullptr);
    policy = std::make_shared<host::ScriptedPolicy>();
    hostConnection.SetPolicy(policy);
  }

  void TearDown() override {
    Close();
    if (plugin) {
      prediction.Reset();
    } else {
      prediction.Abandon();
    }
  }

  void Configure(int32_t mode, int32_t structure = kStructureFile, int32_t type = kTypeImage,
                 const char* url = kUrl) {
    plugin->SetTransferParameters(prediction, structure, type, mode, 0);
    plugin->SetUrlAndOffset(prediction, -1, url);
    plugin->ActivatePrediction(prediction);
  }

  void Bind(uint32_t maxMilliseconds = 0, uint32_t maxSize = 0) {
    connection = TryBindDataConnection(plugin.get(), &hostConnection, kServer, kPort, 0,
                                       maxMilliseconds, maxSize);
    ASSERT_NE(connection, nullptr);
    plugin->AddConnection(connection.get());
  }

  // A fresh transfer in `mode` on a new connection, the host's records emptied.
  void StartAgain(int32_t mode) {
    TearDown();
    hostConnection.ClearRecords();
    SetUp();
    Configure(mode);
    Bind();
  }

  int32_t Detect() {
    int32_t id = -1;
    int32_t result = -1;
    frame::DetectEntry(connection.get(), 2, nullptr, 0, &id, &result, prtc_piFtp);
    return result;
  }

  void Feed(const std::string& chunk) {
    frame::ProcessEntry(connection.get(), 2, reinterpret_cast<const uint8_t*>(chunk.data()),
                        uint32_t(chunk.size()), &host::SendBackCallback, &host::AnalyzeCallback);
  }

  void FeedAll(const std::vector<std::string>& chunks) {
    for (const std::string& c : chunks) Feed(c);
  }

  void Close() {
    if (!connection) return;
    connection->Cleanup(2, &host::SendBackCallback, &host::AnalyzeCallback);
    connection.reset();
  }

  std::string Delivered() const { return hostConnection.Delivered(1); }
  std::vector<FtpRequest> Requests() const { return hostConnection.FtpRequests(); }
  std::vector<FtpRequest> Content() const {
    std::vector<FtpRequest> out;
    for (const FtpRequest& r : Requests()) {
      if (r.blockKind != prtc_bkStart) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<FtpPluginContext> plugin;
  PredictionHandle prediction;
  std::shared_ptr<host::ScriptedPolicy> policy;
  host::HostConnection hostConnection;
  std::unique_ptr<FtpDataConnection> connection;
};

TEST_F(DataConnectionTest, StaysUndetectedUntilTheRetrActivatesThePrediction) {
  Bind();
  EXPECT_EQ(Detect(), prtc_dcNeedMoreData);
  EXPECT_EQ(Detect(), prtc_dcNeedMoreData);
  Configure(kModeStream);
  EXPECT_EQ(Detect(), prtc_dcProtocolDetected);
  EXPECT_EQ(connection->m_blockKind, prtc_bkStart);
  EXPECT_EQ(connection->m_url, kUrl);
}

// The host delivers the chunk that detection succeeded on itself; its content is still analysed,
// in front of the next chunk, and never delivered again.
TEST_F(DataConnectionTest, ChunkOfTheDetectionIsAnalysedButNotDeliveredAgain) {
  const std::string wire = Block(0, "abcdef") + Block(0x40, "gh");
  for (const bool more : {true, false}) {
    SCOPED_TRACE(more);
    TearDown();
    hostConnection.ClearRecords();
    SetUp();
    Configure(kModeBlock);
    Bind();
    int32_t id = -1;
    int32_t result = -1;
    const std::string first = wire.substr(0, 5);  // ends inside the first block
    frame::DetectEntry(connection.get(), 2, reinterpret_cast<const uint8_t*>(first.data()), 5, &id,
                       &result, prtc_piFtp);
    ASSERT_EQ(result, prtc_dcProtocolDetected);
    if (more) Feed(wire.substr(5));
    Close();
    EXPECT_EQ(Delivered(), more ? wire.substr(5) : "");
    EXPECT_EQ(Contents(Content()), more ? "abcdefgh" : "");
  }
}

// Chunks the host forwarded while the prediction waited for its RETR are analysed as the file's
// first content, at their true offsets, once the transfer is activated; they are never delivered
// again. Beyond the keep cap only the kept bytes are analysed and the file is never closed.
struct EarlyCase {
  const char* name;
  int32_t mode;
  std::vector<std::string> before;  // detection chunks before the activation
  std::string detected;             // the chunk detection succeeds on ("": none, the clean-up)
  std::vector<std::string> after;   // process calls
  uint32_t maxSize;                 // host caching size
  std::string content;              // what the host is given
  bool closed;                      // the file ends with a last block
};

std::vector<EarlyCase> EarlyCases() {
  const std::string big = Pattern(kForwardedKeepCap + 100, 5);
  const std::string wire = Block(0, "abcdef") + Block(0x40, "gh");
  return {
      {"OneChunkBefore", kModeStream, {"abc"}, "def", {"ghi"}, 0, "abcdefghi", true},
      {"SeveralChunksBefore", kModeStream, {"ab", "cd", "ef"}, "gh", {"ij", "kl"}, 0, "abcdefghijkl", true},
      {"NothingAfterTheDetection", kModeStream, {"ab", "cd"}, "ef", {}, 0, "abcdef", true},
      {"WithCaching", kModeStream, {"ab", "cd"}, "ef", {"gh"}, 1000, "abcdefgh", true},
      {"BlockHeaderCutBeforeTheActivation", kModeBlock, {wire.substr(0, 2), wire.substr(2, 5)},
       wire.substr(7, 3), {wire.substr(10)}, 0, "abcdefgh", true},
      {"WholeTransferBeforeTheFinalReplyIsFollowed", kModeBlock, {wire.substr(0, 4), wire.substr(4)}, "",
       {}, 0, "abcdefgh", true},
      {"BeyondTheCap", kModeStream, Cut(big, 1000), "tail", {"more"}, 0, big.substr(0, kForwardedKeepCap),
       false},
      {"BeyondTheCapWithoutFurtherChunks", kModeStream, Cut(big, 1000), "", {}, 0,
       big.substr(0, kForwardedKeepCap), false},
  };
}

class EarlyDataTable : public DataConnectionTest, public testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyDataTable, ForwardedBytesAreAnalysedOnceTheTransferIsActivated) {
  const EarlyCase& c = GetParam();
  plugin->SetTransferParameters(prediction, kStructureFile, kTypeImage, c.mode, 0);  // MODE before PASV
  Bind(c.maxSize > 0 ? 60000 : 0, c.maxSize);
  int32_t id = -1;
  int32_t result = -1;
  for (const std::string& chunk : c.before) {
    frame::DetectEntry(connection.get(), 2, reinterpret_cast<const uint8_t*>(chunk.data()),
                       uint32_t(chunk.size()), &id, &result, prtc_piFtp);
    ASSERT_EQ(result, prtc_dcNeedMoreData);
  }
  plugin->SetUrlAndOffset(prediction, 100, kUrl);  // REST 100, RETR
  plugin->ActivatePrediction(prediction);
  if (!c.detected.empty()) {
    frame::DetectEntry(connection.get(), 2, reinterpret_cast<const uint8_t*>(c.detected.data()),
                       uint32_t(c.detected.size()), &id, &result, prtc_piFtp);
    ASSERT_EQ(result, prtc_dcProtocolDetected);
  }
  FeedAll(c.after);
  Close();
  std::string after;
  for (const std::string& chunk : c.after) after += chunk;
  EXPECT_EQ(Delivered(), after);
  const auto content = Content();
  EXPECT_EQ(Contents(content), c.content);
  uint32_t offset = 100;
  for (const FtpRequest& r : content) {
    EXPECT_EQ(r.fileOffset, offset);
    offset += uint32_t(r.content.size());
  }
  ASSERT_FALSE(Requests().empty());
  EXPECT_EQ(Requests().front().blockKind, uint32_t(prtc_bkStart));
  EXPECT_EQ(Requests().back().blockKind == prtc_bkLast, c.closed);
  EXPECT_TRUE(hostConnection.Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyDataTable, testing::ValuesIn(EarlyCases()),
                         [](const testing::TestParamInfo<EarlyCase>& i) { return i.param.name; });

// A blocking verdict on content forwarded during detection stops the transfer and marks it for
// the control connection's final reply; what was forwarded cannot be taken back.
TEST_F(DataConnectionTest, BlockingVerdictOnForwardedContentStopsTheTransfer) {
  Bind();
  int32_t id = -1;
  int32_t result = -1;
  const std::string early = "secret";
  frame::DetectEntry(connection.get(), 2, reinterpret_cast<const uint8_t*>(early.data()), 6, &id,
                     &result, prtc_piFtp);
  Configure(kModeStream);
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  policy->QueueVerdicts(host::RequestKind::FtpContent, {0, 1});
  Feed("next");
  EXPECT_EQ(connection->m_processMode, prtc_pmDataBlocked);
  EXPECT_TRUE(plugin->TakeContentBlocked(prediction));
  Close();
  EXPECT_EQ(Delivered(), "");
  ASSERT_EQ(Content().size(), 1u);
  EXPECT_EQ(Content()[0].content, "secretnext");
}

TEST_F(DataConnectionTest, StreamWithoutCachingAnalysesEachChunkAndClosesTheFileAtTheEnd) {
  Configure(kModeStream);
  plugin->SetUrlAndOffset(prediction, 100, "");  // REST 100
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  const std::string file = Pattern(10000);
  const auto chunks = Cut(file, 1000);
  for (size_t i = 0; i < chunks.size(); ++i) {
    Feed(chunks[i]);
    // Delivered in the call that brings it, and analysed as a regular block.
    EXPECT_EQ(Delivered(), file.substr(0, (i + 1) * 1000));
    ASSERT_EQ(Content().size(), i + 1);
    EXPECT_EQ(Content().back().blockKind, uint32_t(prtc_bkRegular));
    EXPECT_EQ(Content().back().fileOffset, 100 + i * 1000);
  }
  EXPECT_TRUE(plugin->ReadPrediction(prediction).pauseEnabled);
  EXPECT_EQ(plugin->ReadPrediction(prediction).received, 10000u);
  plugin->ActivatePause(prediction);
  Close();
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), chunks.size() + 2);
  EXPECT_EQ(requests.front().blockKind, uint32_t(prtc_bkStart));
  EXPECT_FALSE(requests.front().hasContent);
  EXPECT_EQ(requests.front().url, kUrl);
  EXPECT_EQ(requests.front().fileOffset, 100u);
  // The end of the connection closes the file: an empty last block at the offset reached.
  EXPECT_EQ(requests.back().blockKind, uint32_t(prtc_bkLast));
  EXPECT_FALSE(requests.back().hasContent);
  EXPECT_EQ(requests.back().fileOffset, 10100u);
  EXPECT_EQ(Contents(requests), file);
  for (const FtpRequest& r : requests) EXPECT_EQ(r.fileId, requests.front().fileId);
  // The clean-up released the control connection's wait and kept the transfer parameters.
  const PredictionSnapshot after = plugin->ReadPrediction(prediction);
  EXPECT_FALSE(after.pauseActive);
  EXPECT_FALSE(after.done);
  EXPECT_EQ(after.type, kTypeImage);
  EXPECT_TRUE(hostConnection.Violations().empty());
}

TEST_F(DataConnectionTest, StreamWithCachingNeverDeliversAChunkInTheCallThatBringsIt) {
  Configure(kModeDeflate);
  Bind(60000, 2500);
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  const std::string file = Pattern(7000, 7);
  const auto chunks = Cut(file, 1000);
  size_t fed = 0;
  for (const std::string& chunk : chunks) {
    Feed(chunk);
    fed += chunk.size();
    const std::string delivered = Delivered();
    EXPECT_LT(delivered.size(), fed);
    EXPECT_EQ(delivered, file.substr(0, delivered.size()));
  }
  // Held data is analysed once the size limit is reached: at least 2500 bytes per block.
  const auto beforeClose = Content();
  ASSERT_FALSE(beforeClose.empty());
  for (const FtpRequest& r : beforeClose) EXPECT_GE(r.content.size(), 2500u);
  Close();
  EXPECT_EQ(Delivered(), file);
  const auto content = Content();
  EXPECT_EQ(Contents(content), file);
  for (const FtpRequest& r : Requests()) EXPECT_EQ(r.deflateMode, 1u);
  EXPECT_EQ(content.back().blockKind, uint32_t(prtc_bkLast));
}

// A caching size above the frame's hold-back cap keeps the connection analysing: the held data
// and the chunk behind it may reach the caching size plus one chunk.
TEST_F(DataConnectionTest, CachingSizeAboveTheHoldBackCapKeepsAnalysing) {
  plugin->m_holdBackCap = 64 * 1024;
  Configure(kModeStream);
  Bind(600000, 200000);
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  const std::string file = Pattern(700000, 9);
  FeedAll(Cut(file, 16384));
  EXPECT_EQ(connection->m_processMode, prtc_pmProcessModeOn);
  Close();
  EXPECT_EQ(Delivered(), file);
  const auto requests = Requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests.front().blockKind, uint32_t(prtc_bkStart));
  EXPECT_EQ(requests.back().blockKind, uint32_t(prtc_bkLast));
  EXPECT_EQ(Contents(requests), file);
  // Each caching period ends at the caching size (the clean-up takes what is left).
  for (size_t i = 1; i + 2 < requests.size(); ++i) EXPECT_GE(requests[i].content.size(), 200000u);
}

TEST_F(DataConnectionTest, FirstChunkWithCachingProducesNoDelivery) {
  Configure(kModeStream);
  Bind(60000, 1 << 20);
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  Feed("first chunk");
  EXPECT_TRUE(hostConnection.Deliveries().empty());
  EXPECT_TRUE(Requests().empty());
  Close();
  EXPECT_EQ(Delivered(), "first chunk");
}

// Block mode split at many places: complete blocks go on in the call that completes them, the
// cut block waits, the end-of-file block makes the last block, and the markers reach the
// prediction.
TEST_F(DataConnectionTest, BlockModeAcrossChunkBoundaries) {
  const std::string a = Pattern(3000, 3);
  const std::string b = Pattern(9000, 4);
  const std::string wire = Block(0, a) + Block(0x10, "M1") + Block(0, b) + Block(0x40, "end");
  for (size_t piece : {1u, 7u, 1000u, 4096u, 20000u}) {
    SCOPED_TRACE(piece);
    StartAgain(kModeBlock);
    ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
    size_t fed = 0;
    for (const std::string& chunk : Cut(wire, piece)) {
      Feed(chunk);
      fed += chunk.size();
      // Nothing more than the cut block (at most 3 + 9000 bytes) is held back.
      EXPECT_LE(fed - Delivered().size(), 3u + 9000u);
    }
    EXPECT_EQ(Delivered(), wire);
    const auto content = Content();
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back().blockKind, uint32_t(prtc_bkLast));
    EXPECT_EQ(Contents(content), a + b + "end");
    EXPECT_EQ(plugin->FindMarkerOffset(prediction, "m1"), 3000);
    // The end of file releases the control connection at once.
    EXPECT_FALSE(plugin->ReadPrediction(prediction).pauseEnabled);
    Close();
    EXPECT_EQ(Requests().back().blockKind, uint32_t(prtc_bkLast));
    EXPECT_EQ(Requests().size(), content.size() + 1);  // no extra closing block
  }
}

TEST_F(DataConnectionTest, CompressedModeWithRecordStructure) {
  // "ab", end of record, five fillers, a repeat, end of file.
  const std::string wire = std::string("\x02" "ab\x00\x80\xC5\x83z\x00\x40", 10);
  Configure(kModeCompressed, kStructureRecord, kTypeAscii | kTypeNonPrint);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  FeedAll(Cut(wire, 3));
  EXPECT_EQ(Delivered(), wire);
  EXPECT_EQ(Contents(Content()), "ab\r\n     zzz");
  EXPECT_EQ(Content().back().blockKind, uint32_t(prtc_bkLast));
}

TEST_F(DataConnectionTest, RecordStreamHoldsALoneEscapeOnce) {
  Configure(kModeStream, kStructureRecord);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  const std::string wire = "line1\xFF\x01line2\xFF\xFF!\xFF\x02";
  // Cut right after each 0xFF.
  FeedAll({"line1\xFF", "\x01line2\xFF", "\xFF!\xFF", "\x02"});
  EXPECT_EQ(Delivered(), wire);
  EXPECT_EQ(Contents(Content()), "line1\r\nline2\xFF!");
  EXPECT_EQ(Content().back().blockKind, uint32_t(prtc_bkLast));
}

// The content before a malformed unit reaches the client, so it is analysed whatever the cut.
TEST_F(DataConnectionTest, ContentBeforeAMalformedBlockIsAnalysed) {
  const std::string wire = Block(0, "visible") + Block(0x01, "bad");
  for (size_t piece : {size_t(1), size_t(4), wire.size()}) {
    SCOPED_TRACE(piece);
    StartAgain(kModeBlock);
    ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
    FeedAll(Cut(wire, piece));
    EXPECT_EQ(Delivered(), wire);
    EXPECT_EQ(Contents(Content()), "visible");
  }
}

TEST_F(DataConnectionTest, BlockedVerdictDropsTheBlockAndEverythingAfter) {
  Configure(kModeStream);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  policy->QueueVerdicts(host::RequestKind::FtpContent, {0, 0, 1});  // start, first, second
  FeedAll({"one", "two", "three", "four"});
  EXPECT_EQ(Delivered(), "one");
  EXPECT_EQ(connection->m_processMode, prtc_pmDataBlocked);
  Close();
  EXPECT_EQ(Delivered(), "one");
  EXPECT_EQ(Requests().size(), 3u);  // no closing block after a blocking verdict
}

TEST_F(DataConnectionTest, IgnoreVerdictOnTheStartBlockPassesEverythingUnanalysed) {
  Configure(kModeBlock);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  policy->QueueVerdicts(host::RequestKind::FtpContent, {2});
  const std::string wire = Block(0, "abc") + Block(0, "def") + Block(0x40, "");
  FeedAll(Cut(wire, 4));
  Close();
  EXPECT_EQ(Delivered(), wire);
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].blockKind, uint32_t(prtc_bkStart));
}

TEST_F(DataConnectionTest, IgnoreVerdictOnARegularBlockPassesTheRest) {
  Configure(kModeStream);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  policy->QueueVerdicts(host::RequestKind::FtpContent, {0, 2});
  FeedAll({"one", "two", "three"});
  Close();
  EXPECT_EQ(Delivered(), "onetwothree");
  EXPECT_EQ(Requests().size(), 2u);
}

// A stream chunk behind nothing held takes a path of its own (the chunk analysed where it lies,
// its range added without the lock); the common path is taken for every chunk while the FTP log
// is on. Both give the host the same requests, deliveries and verdict effects, whatever the host
// answers at the in-place chunks.
TEST_F(DataConnectionTest, InPlaceChunksSeeTheSameHostAsTheCommonPath) {
  struct Case {
    const char* name;
    std::vector<int32_t> verdicts;  // start block, then each content request
    int failingRequest;             // the content request whose host callback throws (0: none)
  };
  const Case cases[] = {
      {"all pass", {}, 0},
      {"blocked at the third chunk", {0, 0, 0, 1}, 0},
      {"ignored at the third chunk", {0, 0, 0, 2}, 0},
      {"host fails at the third chunk", {}, 3},
  };
  struct Outcome {
    std::string delivered;
    std::vector<std::string> requests;
    uint32_t processMode = 0;
    int32_t passCounter = 0;
    uint32_t received = 0;
  };
  const std::vector<std::string> chunks = Cut(Pattern(5000), 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcomes[2];
    for (const bool commonPath : {false, true}) {
      StartAgain(kModeStream);
      policy->QueueVerdicts(host::RequestKind::FtpContent, c.verdicts);
      int contentRequests = 0;
      policy->SetFtpHook([&](const FtpRequest& r, SAnalyzeBlockFTP&) -> std::optional<int32_t> {
        if (r.blockKind != prtc_bkStart && ++contentRequests == c.failingRequest) throw std::runtime_error("host");
        return std::nullopt;
      });
      ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
      detail::g_logOn[int(LogChannel::Ftp)] = commonPath;
      FeedAll(chunks);
      detail::g_logOn[int(LogChannel::Ftp)] = false;
      Outcome& o = outcomes[commonPath ? 1 : 0];
      o.processMode = connection->m_processMode;
      o.passCounter = connection->m_passCounter;
      o.received = plugin->ReadPrediction(prediction).received;
      Close();
      o.delivered = Delivered();
      for (const FtpRequest& r : Requests()) {
        o.requests.push_back(std::to_string(r.blockKind) + "@" + std::to_string(r.fileOffset) + " file " +
                             std::to_string(r.fileId) + "/" + std::to_string(r.hostFileContext) + " " + r.url +
                             (r.hasContent ? " " + std::string(r.content) : std::string(" -")));
      }
      policy->SetFtpHook(nullptr);
    }
    EXPECT_EQ(outcomes[0].delivered, outcomes[1].delivered);
    EXPECT_EQ(outcomes[0].requests, outcomes[1].requests);
    EXPECT_EQ(outcomes[0].processMode, outcomes[1].processMode);
    EXPECT_EQ(outcomes[0].passCounter, outcomes[1].passCounter);
    EXPECT_EQ(outcomes[0].received, outcomes[1].received);
    EXPECT_GE(outcomes[0].requests.size(), 4u);
  }
}

// The plug-in context may go first in the middle of a stream transfer: the chunks still go
// through, unanalysed.
TEST_F(DataConnectionTest, PluginContextDestroyedFirstInAStream) {
  Configure(kModeStream);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  FeedAll({"one", "two"});
  plugin.reset();
  Feed("three");
  Close();
  EXPECT_EQ(Delivered(), "onetwothree");
  EXPECT_EQ(Content().size(), 2u);
}

TEST_F(DataConnectionTest, HostFileContextOfTheStartBlockIsKept) {
  Configure(kModeStream);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  policy->SetHostFileContext(0xC0FFEE);
  FeedAll({"a", "b"});
  Close();
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].hostFileContext, 0u);
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].hostFileContext, 0xC0FFEEu);
}

TEST_F(DataConnectionTest, SecondRetrOnAReusedConnectionStartsANewFile) {
  Configure(kModeBlock);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  const std::string first = Block(0, "first") + Block(0x40, "");
  const std::string second = Block(0x40, "second");
  Feed(first);
  Feed(Block(0, "late"));  // after the end of file: not analysed
  plugin->SetUrlAndOffset(prediction, -1, "10.0.0.5/pub/next.bin");
  Feed(second);
  Close();
  EXPECT_EQ(Delivered(), first + Block(0, "late") + second);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].blockKind, uint32_t(prtc_bkStart));
  EXPECT_EQ(requests[1].content, "first");
  EXPECT_EQ(requests[1].blockKind, uint32_t(prtc_bkLast));
  EXPECT_EQ(requests[2].blockKind, uint32_t(prtc_bkStart));
  EXPECT_EQ(requests[2].url, "10.0.0.5/pub/next.bin");
  EXPECT_NE(requests[2].fileId, requests[0].fileId);
  EXPECT_EQ(requests[3].content, "second");
  EXPECT_EQ(requests[3].fileOffset, 0u);
}

TEST_F(DataConnectionTest, ReinitialisedPredictionBlocksTheConnectionAfterItsLastBlock) {
  Configure(kModeBlock);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  Feed(Block(0x40, "x"));
  plugin->MarkReinitialized(prediction);
  Feed(Block(0, "more"));
  EXPECT_EQ(Delivered(), Block(0x40, "x"));
  EXPECT_EQ(connection->m_processMode, prtc_pmDataBlocked);
}

TEST_F(DataConnectionTest, WithoutAnAnalyzeCallbackTheDataStillGoesThrough) {
  Configure(kModeStream);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  const std::string chunk = "data";
  frame::ProcessEntry(connection.get(), 2, reinterpret_cast<const uint8_t*>(chunk.data()), 4,
                      &host::SendBackCallback, nullptr);
  EXPECT_EQ(Delivered(), "data");
}

// A new connection that only a candidate expects (the control connection learnt the next
// address while the prediction was bound) waits until the running transfer's clean-up commits
// the candidate, then binds; the wait is bounded.
TEST_F(DataConnectionTest, ConnectionForACandidateWaitsForItsCommit) {
  Configure(kModeStream);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  plugin->SetAddress(prediction, kServer, kPort + 1);  // bound: goes into the candidate
  ASSERT_TRUE(plugin->HasCandidate(prediction));

  plugin->m_dataWaitTimeoutMs = 60;
  EXPECT_EQ(TryBindDataConnection(plugin.get(), &hostConnection, kServer, kPort + 1, 0, 0, 0), nullptr);
  EXPECT_EQ(plugin->ReadPrediction(prediction).holders, 2);  // the refused hold was given back

  plugin->m_dataWaitTimeoutMs = 10000;
  std::atomic<bool> bound{false};
  std::unique_ptr<FtpDataConnection> next;
  std::thread init([&] {
    next = TryBindDataConnection(plugin.get(), &hostConnection, kServer, kPort + 1, 0, 0, 0);
    bound = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(bound);
  Close();  // the clean-up resets the prediction and commits the candidate
  init.join();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->m_prediction, prediction);
  const PredictionSnapshot after = plugin->ReadPrediction(prediction);
  EXPECT_EQ(after.port, kPort + 1);
  EXPECT_TRUE(after.bound);
  EXPECT_FALSE(after.hasCandidate);
  next.reset();
}

TEST_F(DataConnectionTest, PluginContextDestroyedFirst) {
  Configure(kModeBlock);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  Feed(Block(0, "abc") + std::string("\x00\x00", 2));  // a cut header stays held back
  EXPECT_EQ(Delivered(), Block(0, "abc"));
  plugin.reset();  // takes the predictions with it
  EXPECT_EQ(connection->m_pluginContext, nullptr);
  Feed("\x05xy");
  Close();  // no access to the destroyed prediction; the held bytes still go out
  EXPECT_EQ(Delivered(), Block(0, "abc") + std::string("\x00\x00\x05xy", 5));
}

TEST_F(DataConnectionTest, KeepAlivePulseDeliversTenBytesOfTheHeldData) {
  Configure(kModeStream);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  const std::string held = Pattern(6000, 9);
  connection->m_data.Assign(reinterpret_cast<const uint8_t*>(held.data()), 6000);
  connection->m_sendLength = 6000;
  connection->m_direction = 2;
  connection->KeepAlivePulse(&host::SendBackCallback);
  EXPECT_EQ(connection->m_sendLength, 5990u);
  EXPECT_EQ(connection->m_sendOffset, 10u);
  EXPECT_EQ(Delivered(), held.substr(0, 10));
  connection->m_data.Assign(reinterpret_cast<const uint8_t*>(held.data()), 5120);
  connection->m_sendLength = 5120;
  connection->m_sendOffset = 0;
  connection->KeepAlivePulse(&host::SendBackCallback);
  EXPECT_EQ(connection->m_sendLength, 5120u);  // 5120 or less: nothing
  connection->m_sendLength = 0;
}

// A long analysis of a large last block: the keep-alive thread hands the client 10-byte pieces
// meanwhile, and the final delivery sends the rest without repeating them.
TEST_F(DataConnectionTest, KeepAliveThreadCoversALongLastBlockAnalysis) {
  StopKeepAlive();  // a thread of an earlier test would still wait out its old period
  SetKeepAlivePeriodMs(20);
  Configure(kModeBlock);
  Bind();
  ASSERT_EQ(Detect(), prtc_dcProtocolDetected);
  std::atomic<bool> sawPieces{false};
  policy->SetFtpHook([&](const FtpRequest& r, SAnalyzeBlockFTP&) -> std::optional<int32_t> {
    if (r.blockKind != prtc_bkLast) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hostConnection.DeliveryCount(1) < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sawPieces = hostConnection.DeliveryCount(1) >= 3;
    return 0;
  });
  const std::string wire = Block(0, Pattern(5000, 1)) + Block(0x40, Pattern(4000, 2));
  Feed(wire);
  Close();
  SetKeepAlivePeriodMs(kDefaultKeepAlivePeriodMs);
  EXPECT_TRUE(sawPieces);
  const auto deliveries = hostConnection.Deliveries(1);
  ASSERT_GE(deliveries.size(), 4u);
  for (size_t i = 0; i + 1 < deliveries.size(); ++i) EXPECT_EQ(deliveries[i].bytes.size(), 10u);
  EXPECT_EQ(Delivered(), wire);
  EXPECT_EQ(KeepAliveEntryCount(), 0u);
  StopKeepAlive();
  EXPECT_FALSE(KeepAliveRunning());
}

// --- keep-alive thread ---------------------------------------------------------------------

struct CountingTarget : KeepAliveTarget {
  void KeepAlivePulse(SendBack) override {
    inPulse = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++pulses;
    inPulse = false;
  }
  std::atomic<int> pulses{0};
  std::atomic<bool> inPulse{false};
};

int32_t PRTC_CALL NoSendBack(void*, uint32_t, int32_t, const uint8_t*, uint32_t, uint32_t) { return 0; }

TEST(KeepAlive, UnregisterWaitsForAPassAndStopEndsTheThread) {
  StopKeepAlive();
  SetKeepAlivePeriodMs(5);
  CountingTarget target;
  EXPECT_FALSE(RegisterKeepAlive(nullptr, &NoSendBack));
  ASSERT_TRUE(RegisterKeepAlive(&target, &NoSendBack));
  EXPECT_TRUE(KeepAliveRunning());
  while (!target.inPulse) std::this_thread::yield();
  EXPECT_TRUE(UnregisterKeepAlive(&target));
  EXPECT_FALSE(target.inPulse);  // the pass in progress had ended
  const int pulses = target.pulses;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(target.pulses, pulses);
  StopKeepAlive();
  EXPECT_FALSE(KeepAliveRunning());
  // The next registration starts a new thread.
  ASSERT_TRUE(RegisterKeepAlive(&target, nullptr));  // no callback: never pulsed
  EXPECT_TRUE(KeepAliveRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  UnregisterKeepAlive(&target);
  StopKeepAlive();
  EXPECT_EQ(target.pulses, pulses);
  SetKeepAlivePeriodMs(kDefaultKeepAlivePeriodMs);
}

// --- connection information ----------------------------------------------------------------

struct InfoCase {
  const char* name;
  host::ConnectionInfo info;
  int32_t status;
  bool haveAddress;
  std::string address;
  uint16_t port;
  bool usedPlain;
};

std::vector<InfoCase> InfoCases() {
  auto info = [](std::optional<std::string> plain, uint32_t plainPort, std::optional<std::string> ext,
                 uint32_t extPort) {
    host::ConnectionInfo i;
    i.plainAddress = std::move(plain);
    i.plainPort = plainPort;
    i.extendedAddress = std::move(ext);
    i.extendedPort = extPort;
    return i;
  };
  host::ConnectionInfo failing;
  failing.errorResult = -5;
  return {
      {"Extended", info("10.0.0.1", 21, "10.0.0.2", 2121), 0, true, "10.0.0.2", 2121, false},
      {"ExtendedPortZeroUsesPlain", info("10.0.0.1", 21, "10.0.0.2", 0), 0, true, "10.0.0.1", 21, true},
      {"ExtendedNullUsesPlain", info("10.0.0.1", 21, std::nullopt, 2121), 0, true, "10.0.0.1", 21, true},
      {"NeitherUsable", info(std::nullopt, 21, "10.0.0.2", 0), 0, false, "", 0, true},
      {"IPv6Normalised", info(std::nullopt, 0, "fe80::1", 20), 0, true, "fe80:0:0:0:0:0:0:1", 20, false},
      {"IPv4LeadingZeros", info("192.168.001.002", 21, std::nullopt, 0), 0, true, "192.168.1.2", 21, true},
      {"PortTakenAs16Bits", info(std::nullopt, 0, "10.0.0.2", 0x10015), 0, true, "10.0.0.2", 0x15, false},
      {"HostError", failing, -5, false, "", 0, false},
  };
}

class ConnectionInfoTable : public testing::TestWithParam<InfoCase> {};

TEST_P(ConnectionInfoTable, ReadsTheWords) {
  const InfoCase& c = GetParam();
  host::ConnectionInfo info = c.info;
  info.processId = 77;
  info.cachingTimeLimit = 1500;
  info.cachingSizeLimit = 65536;
  host::HostConnection hostConnection(info);
  FtpConnectionInfo out;
  out.address = "untouched";
  EXPECT_EQ(ReadConnectionInfo(&hostConnection, &host::GetConnectionInfoCallback, out), c.status);
  ASSERT_EQ(hostConnection.InfoRequests().size(), 1u);
  EXPECT_EQ(hostConnection.InfoRequests()[0].requestCode, 3u);
  EXPECT_TRUE(hostConnection.InfoRequests()[0].otherWordsZero);
  if (c.status != 0) {
    EXPECT_EQ(out.address, "untouched");
    return;
  }
  EXPECT_EQ(out.haveAddress, c.haveAddress);
  EXPECT_EQ(out.address, c.address);
  EXPECT_EQ(out.port, c.port);
  EXPECT_EQ(out.usedPlain, c.usedPlain);
  EXPECT_EQ(out.clientPid, 77u);
  EXPECT_EQ(out.maxMilliseconds, 1500u);
  EXPECT_EQ(out.maxSize, 65536u);
}

INSTANTIATE_TEST_SUITE_P(Words, ConnectionInfoTable, testing::ValuesIn(InfoCases()),
                         [](const testing::TestParamInfo<InfoCase>& i) { return i.param.name; });

TEST(ConnectionInfo, ExternalAddressIsConvertedFromUtf16) {
  host::ConnectionInfo info;
  info.plainAddress = "10.0.0.1";
  info.plainPort = 21;
  info.externalAddress = "h\xC3\xBCtte";
  host::HostConnection hostConnection(info);
  FtpConnectionInfo out;
  ASSERT_EQ(ReadConnectionInfo(&hostConnection, &host::GetConnectionInfoCallback, out), 0);
  ASSERT_TRUE(out.externalAddress.has_value());
  EXPECT_EQ(*out.externalAddress, "h\xC3\xBCtte");
}

}  // namespace
}  // namespace prtc::ftp
