// The replay host driven directly: detection across protocols, forwarding, process mode, the
// per-connection workers, the policy options and the transparency check.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <thread>

#include "replay_test_support.h"
#include "test_protocol.h"

namespace prtc::replay::test {
namespace {

ConnectionMeta Meta(uint16_t clientPort = 40000) {
  ConnectionMeta meta;
  meta.file = "test";
  meta.client = {"192.0.2.1", clientPort};
  meta.server = {"192.0.2.2", 2121};
  return meta;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetTestProtocol(); }

  // Runs a script of (connection index, side, bytes) with one connection per index.
  void Run(const std::vector<std::tuple<int, int32_t, std::string>>& script, int connections,
           EngineSettings settings) {
    Engine engine(std::move(settings), {&collector}, {&collector});
    std::vector<uint64_t> ids;
    for (int i = 0; i < connections; ++i) ids.push_back(engine.Open(Meta(40000 + i), 0));
    for (const auto& [index, side, bytes] : script) engine.Data(ids[index], side, bytes, 0);
    for (uint64_t id : ids) engine.Close(id, "fin", 0);
    engine.Finish();
  }

  const ConnectionRecord& Record(size_t index) { return collector.records.at(index); }

  Collector collector;
};

TEST_F(EngineTest, FirstDetectingProtocolWinsAndOnlyItsDeliveriesCount) {
  // Two instances of the test protocol: the first wins, the second is released.
  Run({{0, kClient, "HELO there"}, {0, kServer, "reply"}, {0, kClient, "more"}}, 1,
      SettingsWith({TestProtocolApi("one"), TestProtocolApi("two")}));
  const ConnectionRecord& r = Record(0);
  EXPECT_EQ(r.summary.protocol, "one");
  EXPECT_EQ(r.summary.detectedAfter, 1u);
  // The detecting chunk is forwarded by the host, the rest by the library.
  EXPECT_EQ(collector.Delivered(1, kServer), "HELO theremore");
  EXPECT_EQ(collector.Delivered(1, kClient), "reply");
  EXPECT_EQ(r.summary.byLibrary[kServer], 4u);
  EXPECT_EQ(r.summary.byLibrary[kClient], 5u);
  EXPECT_TRUE(EventsOf<ViolationEvent>(r).empty());
}

TEST_F(EngineTest, DetectingChunkCanGoToProcessingInstead) {
  EngineSettings settings = SettingsWith({TestProtocolApi()});
  settings.connection.machine.processDetectingChunk = true;
  Run({{0, kClient, "HELO there"}, {0, kClient, "more"}}, 1, settings);
  EXPECT_EQ(collector.Delivered(1, kServer), "HELO theremore");
  EXPECT_EQ(Record(0).summary.byLibrary[kServer], 14u);
}

TEST_F(EngineTest, UnknownEverywhereMeansTheHostForwards) {
  Run({{0, kClient, "abc"}, {0, kClient, "NOPE"}, {0, kServer, "xyz"}, {0, kClient, "HELO"}}, 1,
      SettingsWith({TestProtocolApi()}));
  const ConnectionRecord& r = Record(0);
  EXPECT_TRUE(r.summary.protocol.empty());
  const auto detects = EventsOf<DetectEvent>(r);
  ASSERT_EQ(detects.size(), 1u);
  EXPECT_EQ(detects[0].result, prtc_dcProtocolUnknown);
  EXPECT_EQ(detects[0].chunks, 2u);
  EXPECT_EQ(collector.Delivered(1, kServer), "abcNOPEHELO");
  EXPECT_EQ(collector.Delivered(1, kClient), "xyz");
  EXPECT_EQ(r.summary.finalState, "forwarding");
}

TEST_F(EngineTest, ExitProcessModeHandsTheConnectionBackAndHeldBytesComeAtDone) {
  Run({{0, kClient, "HELO"}, {0, kClient, "HOLD1"}, {0, kServer, "EXIT"}, {0, kServer, "after"}},
      1, SettingsWith({TestProtocolApi()}));
  EXPECT_EQ(collector.Delivered(1, kClient), "EXITafter");
  EXPECT_EQ(collector.Delivered(1, kServer), "HELOHOLD1");  // HOLD1 delivered at ConnectionDone
  const auto modes = EventsOf<ModeEvent>(Record(0));
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[1].to, prtc_pmExitProcessMode);
  EXPECT_EQ(modes[1].chunk, 3u);
}

TEST_F(EngineTest, AConnectionGivenUpReturnsToDetectionWithItsProtocolOnly) {
  // "two" is released when "one" wins and is never asked again; "one" recognises the
  // connection a second time, gives it up again, and its unknown ends detection for good.
  Run({{0, kClient, "HELO"}, {0, kClient, "EXIT"}, {0, kClient, "plain"}, {0, kClient, "HELO"},
       {0, kClient, "IM:hi"}, {0, kClient, "EXIT"}, {0, kServer, "NOPE"}, {0, kClient, "HELO"},
       {0, kClient, "IM:late"}},
      1, SettingsWith({TestProtocolApi("one"), TestProtocolApi("two")}));
  const ConnectionRecord& r = Record(0);
  EXPECT_EQ(r.summary.protocol, "one");
  EXPECT_EQ(r.summary.detectedAfter, 1u);
  EXPECT_EQ(collector.Delivered(1, kServer), "HELOEXITplainHELOIM:hiEXITHELOIM:late");
  EXPECT_EQ(collector.Delivered(1, kClient), "NOPE");
  EXPECT_EQ(r.summary.byLibrary[kServer], 13u);  // EXIT, IM:hi, EXIT
  EXPECT_EQ(r.summary.finalState, "forwarding");
  std::vector<std::pair<std::string, int32_t>> detects;
  for (const DetectEvent& d : EventsOf<DetectEvent>(r)) detects.emplace_back(d.protocol, d.result);
  EXPECT_EQ(detects, (std::vector<std::pair<std::string, int32_t>>{
                         {"one", prtc_dcProtocolDetected},
                         {"one", prtc_dcProtocolDetected},
                         {"one", prtc_dcProtocolUnknown}}));
  std::vector<uint32_t> modes;
  for (const ModeEvent& m : EventsOf<ModeEvent>(r)) modes.push_back(m.to);
  EXPECT_EQ(modes, (std::vector<uint32_t>{prtc_pmProcessModeOn, prtc_pmExitProcessMode,
                                          prtc_pmProcessModeOn, prtc_pmExitProcessMode}));
  EXPECT_EQ(EventsOf<ImEvent>(r).size(), 1u);
  EXPECT_TRUE(EventsOf<ViolationEvent>(r).empty());
}

TEST_F(EngineTest, ConnectionBlockedInsideACallDoesNotStopAnother) {
  // Connection 0's call waits until connection 1 processes WAKE; 1's chunks come later in the
  // capture. The wait must end by the wake-up, not by its 10 s limit.
  EngineSettings settings = SettingsWith({TestProtocolApi()});
  settings.dispatch.stall = std::chrono::milliseconds(50);
  Run({{0, kClient, "HELO"},
       {1, kClient, "HELO"},
       {0, kClient, "WAIT:k"},
       {0, kClient, "queued behind the wait"},
       {1, kClient, "WAKE:k"},
       {1, kClient, "goes on"}},
      2, settings);
  EXPECT_TRUE(WokenInTime("k"));
  EXPECT_EQ(collector.Delivered(1, kServer), "HELOWAIT:kqueued behind the wait");
  EXPECT_EQ(collector.Delivered(2, kServer), "HELOWAKE:kgoes on");
  // Each connection's calls ran on one thread, a different one per connection.
  const auto threads = ProcessThreads();
  ASSERT_EQ(threads.size(), 2u);
  for (const auto& calls : threads) {
    ASSERT_FALSE(calls.empty());
    for (const auto& id : calls) EXPECT_EQ(id, calls[0]);
  }
  EXPECT_NE(threads[0][0], threads[1][0]);
}

TEST_F(EngineTest, ACallAsleepOnAWakeIsParkedAtOnceAndAfterEveryCallThatMayReleaseIt) {
  // The wait sleeps on a condition with a deadline: the host takes it as waiting at once, and
  // after each call of the other connection (one wakes it without releasing it) sees it asleep
  // again. With a stall time longer than the wait's own 10 s limit, a host that needed the stall
  // to see the wait would let the wait time out.
  EngineSettings settings = SettingsWith({TestProtocolApi()});
  settings.dispatch.stall = std::chrono::milliseconds(60000);
  // The task queued behind the first wait waits again as soon as it runs.
  Run({{0, kClient, "HELO"},
       {1, kClient, "HELO"},
       {0, kClient, "WAIT:w"},
       {0, kClient, "WAIT:v"},
       {1, kClient, "one"},
       {1, kClient, "POKE"},
       {1, kClient, "two"},
       {1, kClient, "WAKE:w"},
       {1, kClient, "three"},
       {1, kClient, "WAKE:v"}},
      2, settings);
  EXPECT_TRUE(WokenInTime("w"));
  EXPECT_TRUE(WokenInTime("v"));
  EXPECT_EQ(collector.Delivered(1, kServer), "HELOWAIT:wWAIT:v");
  EXPECT_EQ(collector.Delivered(2, kServer), "HELOonePOKEtwoWAKE:wthreeWAKE:v");
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(EngineTest, IdleConnectionsHoldNoThread) {
  // Half-open connections (a scan, say) stay open until the capture ends; their workers must not
  // keep a thread each meanwhile.
  EngineSettings settings = SettingsWith({TestProtocolApi()});
  settings.dispatch.linger = std::chrono::milliseconds(10);
  Engine engine(settings, {&collector}, {&collector});
  const size_t before = ThreadsOfThisProcess();
  std::vector<uint64_t> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(engine.Open(Meta(static_cast<uint16_t>(20000 + i)), 0));
  for (int wait = 0; wait < 200 && ThreadsOfThisProcess() > before + 20; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(ThreadsOfThisProcess(), before + 20);
  engine.Data(ids[7], kClient, "HELO", 0);  // an idle connection still takes work
  engine.Finish();
  ASSERT_EQ(collector.records.size(), 300u);
  EXPECT_EQ(collector.records[7].summary.protocol, "tst");
}

TEST_F(EngineTest, ConnectionsSeeEachOtherInCaptureOrder) {
  // A value stored by connection 0's call is seen by connection 1, initialised right after it,
  // every time: the host does not start 1 before 0's earlier work is done.
  for (int round = 0; round < 20; ++round) {
    ResetTestProtocol();
    Collector local;
    Engine engine(SettingsWith({TestProtocolApi()}), {&local}, {&local});
    const uint64_t a = engine.Open(Meta(40000), 0);
    engine.Data(a, kClient, "HELO", 0);
    engine.Data(a, kClient, "SET:" + std::to_string(round), 0);
    const uint64_t b = engine.Open(Meta(40001), 0);
    engine.Data(b, kClient, "HELO", 0);
    engine.Data(b, kClient, "GET", 0);
    engine.Finish();
    ASSERT_EQ(local.Delivered(b, kServer), "HELOGOT:" + std::to_string(round));
  }
}

// ---------------------------------------------------------------------------------------------
// Policy options, through the records the library hands to Analyze.

TEST_F(EngineTest, BlockUrlGlobDecidesUrlChecks) {
  EngineSettings settings = SettingsWith({TestProtocolApi()});
  settings.policy.blockUrls = {"*/private/*"};
  Run({{0, kClient, "HELO"}, {0, kClient, "URL:host/pub/a.txt"}, {0, kClient, "URL:host/private/b.txt"}},
      1, settings);
  const auto checks = EventsOf<FtpEvent>(Record(0));
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].request.url, "host/pub/a.txt");
  EXPECT_EQ(checks[0].verdict, 0);
  EXPECT_EQ(checks[1].verdict, 1);
  EXPECT_EQ(checks[1].rule, "--block-url */private/*");
  EXPECT_EQ(collector.Delivered(1, kClient), "550 blocked\r\n");
  // The answer the library gave itself explains the difference.
  EXPECT_FALSE(Record(0).summary.transparencyFailed);
}

TEST_F(EngineTest, FileContentAndIgnoreVerdicts) {
  EngineSettings settings = SettingsWith({TestProtocolApi()});
  settings.policy.blockFileContents = {"virus"};
  Run({{0, kServer, "HELO"}, {0, kServer, "FILE:harmless"}, {0, kServer, "FILE:a virus here"},
       {0, kServer, "dropped"}},
      1, settings);
  const auto blocks = EventsOf<FtpEvent>(Record(0));
  ASSERT_EQ(blocks.size(), 5u);  // start, regular, last; start, regular (blocked)
  EXPECT_EQ(blocks[1].request.blockKind, static_cast<uint32_t>(prtc_bkRegular));
  EXPECT_EQ(blocks[1].contentSize, 8u);
  EXPECT_EQ(blocks[1].verdict, 0);
  EXPECT_EQ(blocks[4].verdict, 1);
  EXPECT_EQ(blocks[4].rule, "--block-file-content virus");
  EXPECT_EQ(Record(0).summary.finalState, "blocked");
  EXPECT_EQ(collector.Delivered(1, kClient), "HELOFILE:harmless");
  EXPECT_FALSE(Record(0).summary.transparencyFailed);

  ResetTestProtocol();
  Collector ignoring;
  EngineSettings ignore = SettingsWith({TestProtocolApi()});
  ignore.policy.ignoreFiles = true;
  Engine engine(ignore, {&ignoring}, {&ignoring});
  const uint64_t id = engine.Open(Meta(), 0);
  engine.Data(id, kServer, "HELO", 0);
  engine.Data(id, kServer, "FILE:x", 0);
  engine.Finish();
  const auto starts = EventsOf<FtpEvent>(ignoring.records.at(0));
  ASSERT_EQ(starts.size(), 1u);  // no content block after "ignore"
  EXPECT_EQ(starts[0].verdict, 2);
  EXPECT_EQ(starts[0].rule, "--ignore-files");
}

TEST_F(EngineTest, TextRulesRewriteImTextsThroughTheLibrarysAllocator) {
  EngineSettings settings = SettingsWith({TestProtocolApi()});
  settings.policy.replaceTexts = {{"noon", "midnight"}};
  settings.policy.blockTexts = {"secret"};
  Run({{0, kClient, "HELO"}, {0, kClient, "IM:see you at noon"}, {0, kClient, "IM:the secret plan"},
       {0, kClient, "IM:nothing to change"}},
      1, settings);
  const auto groups = EventsOf<ImEvent>(Record(0));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].request.sender.text, "alice");
  EXPECT_EQ(groups[0].request.fields.at(0).name, "Message");
  EXPECT_EQ(groups[0].textsAfter.at(0), "see you at midnight");
  EXPECT_EQ(groups[0].verdict, 1);
  EXPECT_EQ(groups[1].textsAfter.at(0), "[blocked]");
  EXPECT_EQ(groups[1].verdict, 1);
  EXPECT_EQ(groups[2].verdict, 0);
  EXPECT_EQ(collector.Delivered(1, kServer),
            "HELOIM:see you at midnightIM:[blocked]IM:nothing to change");
  EXPECT_FALSE(Record(0).summary.transparencyFailed);
}

// ---------------------------------------------------------------------------------------------
// Transparency.

TEST_F(EngineTest, ChangeWithoutAVerdictFailsTheTransparencyCheck) {
  Run({{0, kClient, "HELO"}, {0, kClient, "ok"}, {0, kClient, "MANGLE!"}}, 1,
      SettingsWith({TestProtocolApi()}));
  const ConnectionRecord& r = Record(0);
  EXPECT_TRUE(r.summary.transparencyFailed);
  bool found = false;
  for (const TransparencyEvent& e : EventsOf<TransparencyEvent>(r)) {
    if (e.side != kServer) continue;
    found = true;
    EXPECT_FALSE(e.identical);
    EXPECT_FALSE(e.explained);
    EXPECT_EQ(e.offset, 6u);
    EXPECT_EQ(e.captured, "MANGLE!");
    EXPECT_EQ(e.delivered, "mangle");
  }
  EXPECT_TRUE(found);
}

TEST(TransparencyCheck, ComparesAsBytesComeAndAtTheEnd) {
  struct Step {
    bool captured;
    int32_t side;  // from-side for captured, to-side for delivered
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string explanation;
    bool identical;
    bool explained;
    uint64_t offset;
  };
  const std::vector<Case> cases = {
      {"held back then delivered", {{true, kClient, "ab"}, {true, kClient, "cd"}, {false, kServer, "abcd"}}, "", true, false, 4},
      {"differs", {{true, kClient, "abcd"}, {false, kServer, "abXd"}}, "", false, false, 2},
      {"more than captured", {{true, kClient, "ab"}, {false, kServer, "abc"}}, "", false, false, 2},
      {"never delivered", {{true, kClient, "abcd"}, {false, kServer, "ab"}}, "", false, false, 2},
      {"explained", {{true, kClient, "abcd"}, {false, kServer, "XX"}}, "verdict", false, true, 0},
  };
  for (const Case& c : cases) {
    TransparencyCheck check;
    if (!c.explanation.empty()) check.Explain(c.explanation);
    for (const Step& s : c.steps) {
      if (s.captured) {
        check.Captured(s.side, s.bytes);
      } else {
        check.Delivered(s.side, s.bytes);
      }
    }
    const auto events = check.Finish();
    ASSERT_EQ(events.size(), 2u);
    const TransparencyEvent& server = events[0];
    EXPECT_EQ(server.side, kServer) << c.name;
    EXPECT_EQ(server.identical, c.identical) << c.name;
    EXPECT_EQ(server.explained, c.explained) << c.name;
    EXPECT_EQ(server.offset, c.offset) << c.name;
    EXPECT_TRUE(events[1].identical) << c.name;  // nothing went to the client
  }
}

// text as a zlib stream at the given level, flushed but not finished (as XEP-0138 streams are).
std::string Deflated(const std::string& text, int level) {
  z_stream z{};
  deflateInit(&z, level);
  std::string out(text.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

TEST(TransparencyCheck, ACompressedStreamIsComparedInflated) {
  // After the server's <compressed/> both directions are zlib streams. Encoded otherwise with the
  // same content: explained; other content: not.
  const std::string answer = "<compressed xmlns='http://jabber.org/protocol/compress'/>";
  const std::string stanza = "<message to='a@x'><body>hello there</body></message>";
  struct Case {
    const char* name;
    std::string deliveredToServer;
    std::string deliveredToClient;
    bool explained;
  };
  const std::vector<Case> cases = {
      {"same content", Deflated(stanza, 1), Deflated("<r/>", 1), true},
      {"other content", Deflated("<message to='a@x'><body>changed</body></message>", 1),
       Deflated("<r/>", 1), false},
      {"does not inflate", "\x78\xda garbage", Deflated("<r/>", 1), false},
  };
  for (const Case& c : cases) {
    TransparencyCheck check;
    check.Captured(kClient, "<compress/>");
    check.Delivered(kServer, "<compress/>");
    check.Captured(kServer, "<x/>" + answer.substr(0, 20));  // the answer cut across chunks
    check.Captured(kServer, answer.substr(20));
    check.Delivered(kClient, "<x/>" + answer);
    check.Captured(kClient, Deflated(stanza, 9));
    check.Captured(kServer, Deflated("<r/>", 9));
    check.Delivered(kServer, c.deliveredToServer);
    check.Delivered(kClient, c.deliveredToClient);
    const auto events = check.Finish();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0].identical) << c.name;
    EXPECT_GE(events[0].offset, 11u) << c.name;  // inside the compressed part
    EXPECT_EQ(events[0].explained, c.explained) << c.name << ": " << events[0].reason;
    EXPECT_TRUE(events[1].identical || events[1].explained) << c.name << ": " << events[1].reason;
  }
}

TEST(ReplayPolicy, ParsesReplaceRules) {
  std::pair<std::string, std::string> rule;
  ASSERT_TRUE(ParseReplaceRule("noon=midnight", &rule));
  EXPECT_EQ(rule, (std::pair<std::string, std::string>{"noon", "midnight"}));
  ASSERT_TRUE(ParseReplaceRule("a\\=b=c=d", &rule));
  EXPECT_EQ(rule, (std::pair<std::string, std::string>{"a=b", "c=d"}));
  ASSERT_TRUE(ParseReplaceRule("gone=", &rule));
  EXPECT_EQ(rule.second, "");
  EXPECT_FALSE(ParseReplaceRule("no separator", &rule));
  EXPECT_FALSE(ParseReplaceRule("=x", &rule));
}

}  // namespace
}  // namespace prtc::replay::test
