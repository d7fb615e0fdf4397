#include "host/host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/scripted_policy.h"
#include "tests/host/fake_protocol.h"

namespace prtc::host {
namespace {

using test::FakeProtocolApi;
using Chunks = std::vector<std::pair<int32_t, std::string>>;

struct FeedCase {
  const char* what;
  Chunks chunks;
  std::vector<FeedResult> results;
  std::string serverForwarded;  // what the host forwarded itself to the server
  std::string serverLibrary;    // what the library delivered to the server
  std::string clientAll;
  size_t dropped;
  bool returnToDetection = true;
};

TEST(HostFeed, FollowsDetectionProcessModeAndTheHostsOwnForwarding) {
  const std::vector<FeedCase> cases = {
      {"undecided, detected, processed",
       {{1, "xx"}, {1, "HELO"}, {1, "data"}, {2, "resp"}},
       {FeedResult::NeedMoreData, FeedResult::Detected, FeedResult::Processed,
        FeedResult::Processed},
       "xxHELO", "data", "resp", 0},
      {"unknown: the host forwards both ways",
       {{1, "NOPE"}, {2, "abc"}, {1, "def"}},
       {FeedResult::Unknown, FeedResult::Forwarded, FeedResult::Forwarded},
       "NOPEdef", "", "abc", 0},
      {"exit process mode: the protocol is asked again, the host forwards meanwhile",
       {{1, "HELO"}, {1, "EXIT"}, {1, "more"}, {2, "back"}},
       {FeedResult::Detected, FeedResult::Processed, FeedResult::NeedMoreData,
        FeedResult::NeedMoreData},
       "HELOmore", "EXIT", "back", 0},
      {"exit process mode, recognised again: processed again",
       {{1, "HELO"}, {1, "EXIT"}, {1, "HELO"}, {1, "data"}, {1, "EXIT"}, {2, "back"}},
       {FeedResult::Detected, FeedResult::Processed, FeedResult::Detected, FeedResult::Processed,
        FeedResult::Processed, FeedResult::NeedMoreData},
       "HELOHELO", "EXITdataEXIT", "back", 0},
      {"exit process mode, then unknown: forwarded for good",
       {{1, "HELO"}, {1, "EXIT"}, {1, "NOPE"}, {1, "HELO"}, {2, "back"}},
       {FeedResult::Detected, FeedResult::Processed, FeedResult::Unknown, FeedResult::Forwarded,
        FeedResult::Forwarded},
       "HELONOPEHELO", "EXIT", "back", 0},
      {"exit process mode, host without return to detection: forwarded at once",
       {{1, "HELO"}, {1, "EXIT"}, {1, "HELO"}, {2, "back"}},
       {FeedResult::Detected, FeedResult::Processed, FeedResult::Forwarded,
        FeedResult::Forwarded},
       "HELOHELO", "EXIT", "back", 0, false},
      {"data blocked: later chunks are dropped",
       {{1, "HELO"}, {1, "BLOCK"}, {1, "more"}, {2, "back"}},
       {FeedResult::Detected, FeedResult::Processed, FeedResult::Dropped, FeedResult::Dropped},
       "HELO", "", "", 2},
      {"an invalid direction is asked again, not forwarded",
       {{3, "HELO"}, {1, "HELO"}},
       {FeedResult::NeedMoreData, FeedResult::Detected},
       "HELO", "", "", 0},
  };
  for (const FeedCase& c : cases) {
    SCOPED_TRACE(c.what);
    Host host(FakeProtocolApi());
    host.SetReturnToDetection(c.returnToDetection);
    HostConnection connection;
    ConnectionHandle handle = host.Connect(connection);
    ASSERT_EQ(handle.state, ConnectionState::Detecting);
    EXPECT_EQ(host.RunDialogue(handle, c.chunks), c.results);
    EXPECT_EQ(connection.Delivered(2, DeliverySource::HostForwarded), c.serverForwarded);
    EXPECT_EQ(connection.Delivered(2, DeliverySource::Library), c.serverLibrary);
    EXPECT_EQ(connection.Delivered(1), c.clientAll);
    EXPECT_EQ(connection.Dropped().size(), c.dropped);
    EXPECT_TRUE(connection.Violations().empty());
  }
}

TEST(HostFeed, DetectionReportsTheProtocolAndCloseDeliversWhatIsHeld) {
  Host host(FakeProtocolApi());
  HostConnection connection;
  {
    ConnectionHandle handle = host.Connect(connection);
    EXPECT_EQ(host.Detect(handle, 1, "HELO"), prtc_dcProtocolDetected);
    EXPECT_EQ(handle.protocolId, test::kFakeProtocolId);
    EXPECT_EQ(host.Feed(handle, 1, "HOLD1"), FeedResult::Processed);
    EXPECT_EQ(connection.Delivered(2), "");
    // The handle closes the connection when it goes out of scope.
  }
  EXPECT_EQ(connection.Delivered(2), "HOLD1");
  EXPECT_EQ(connection.LastProcessMode(), prtc_pmProcessModeOn);
}

TEST(HostFeed, AFailingConnectionInfoLeavesNoLibraryConnection) {
  Host host(FakeProtocolApi());
  ConnectionInfo info;
  info.errorResult = -5;
  HostConnection connection(info);
  ConnectionHandle handle = host.Connect(connection);
  EXPECT_EQ(handle.initStatus, -5);
  EXPECT_EQ(handle.connection, nullptr);
  EXPECT_EQ(host.Feed(handle, 1, "HELO"), FeedResult::Forwarded);
  EXPECT_EQ(host.Close(handle), 0);
}

TEST(HostFeed, ReplacementReachesTheLibraryThroughItsReallocateBuffer) {
  Host host(FakeProtocolApi());
  ASSERT_NE(host.Reallocate(), nullptr);
  auto policy = std::make_shared<ScriptedPolicy>();
  policy->AddReplacement("secret", "[censored text]");
  HostConnection connection;
  connection.SetPolicy(policy);
  ConnectionHandle handle = host.Connect(connection);
  host.Feed(handle, 1, "HELO");

  const int before = test::g_fakeReallocations;
  host.Feed(handle, 1, "IM:my secret");
  EXPECT_EQ(test::g_fakeReallocations - before, 2);  // the fake's own buffer, then the host's
  EXPECT_EQ(connection.Delivered(2, DeliverySource::Library), "IM:my [censored text]");
  ASSERT_EQ(connection.Events().size(), 1u);
  const AnalyzeEvent event = connection.Events()[0];
  EXPECT_EQ(event.kind, RecordKind::Im);
  EXPECT_EQ(event.verdict, 1);
  EXPECT_EQ(event.im.fields[0].text, "my secret");
  EXPECT_EQ(event.im.fields[0].name, "Message");
  EXPECT_EQ(event.im.sender.text, "\"[myself]\" alice");
  EXPECT_TRUE(connection.Violations().empty());
}

TEST(HostFeed, ConnectionsOfOneHostRunOnTheirOwnThreads) {
  Host host(FakeProtocolApi());
  auto policy = std::make_shared<ScriptedPolicy>();  // shared by both connections
  policy->AddReplacement("a", "AA");
  constexpr int kChunks = 300;
  HostConnection first;
  HostConnection second;
  first.SetPolicy(policy);
  second.SetPolicy(policy);
  auto drive = [&](HostConnection& connection, std::string* expected) {
    ConnectionHandle handle = host.Connect(connection);
    host.Feed(handle, 1, "HELO");
    for (int i = 0; i < kChunks; ++i) {
      const std::string chunk = i % 3 == 0 ? "IM:a" + std::to_string(i) : std::to_string(i) + ";";
      host.Feed(handle, 1, chunk);
      *expected += i % 3 == 0 ? "IM:AA" + std::to_string(i) : chunk;
    }
    host.Close(handle);
  };
  std::string expectedFirst;
  std::string expectedSecond;
  std::thread a(drive, std::ref(first), &expectedFirst);
  std::thread b(drive, std::ref(second), &expectedSecond);
  a.join();
  b.join();
  EXPECT_EQ(first.Delivered(2, DeliverySource::Library), expectedFirst);
  EXPECT_EQ(second.Delivered(2, DeliverySource::Library), expectedSecond);
  EXPECT_EQ(first.Events().size(), static_cast<size_t>(kChunks / 3));
  EXPECT_NE(first.Deliveries()[1].thread, second.Deliveries()[1].thread);
}

}  // namespace
}  // namespace prtc::host
