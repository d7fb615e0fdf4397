#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/allocator.h"
#include "frame/data_buffer.h"
#include "frame/diagnostics.h"
#include "frame/entry_points.h"
#include "tests/frame/test_protocoller.h"
#include "tests/support/failing_allocator.h"

namespace prtc::test {
namespace {

struct Delivery {
  uint32_t processMode;
  int32_t side;
  std::string bytes;
  const uint8_t* from = nullptr;
};

std::vector<Delivery> g_deliveries;

int32_t PRTC_CALL RecordSendBack(void*, uint32_t processMode, int32_t side, const uint8_t* data,
                                 uint32_t length, uint32_t) {
  g_deliveries.push_back({processMode, side, std::string(reinterpret_cast<const char*>(data), length), data});
  return 0;
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_deliveries.clear();
    ASSERT_EQ(0, frame::ConnectionInitEntry<TestProtocoller>(&plugin, nullptr, &handle));
    conn = static_cast<TestProtocoller*>(static_cast<ProtocollerContext*>(handle));
  }
  void TearDown() override {
    if (handle != nullptr) frame::DoneConnectionEntry(handle, RecordSendBack, nullptr);
  }
  int32_t Detect(int32_t direction, const std::string& bytes, int32_t* id) {
    int32_t result = -7;
    frame::DetectEntry(handle, direction, reinterpret_cast<const uint8_t*>(bytes.data()),
                       uint32_t(bytes.size()), id, &result, 99);
    return result;
  }
  void Process(int32_t direction, const std::string& bytes) {
    frame::ProcessEntry(handle, direction, reinterpret_cast<const uint8_t*>(bytes.data()),
                        uint32_t(bytes.size()), RecordSendBack, nullptr);
  }
  void Detected() {
    int32_t id = 0;
    ASSERT_EQ(prtc_dcProtocolDetected, Detect(1, "TEST\n", &id));
    ASSERT_EQ(99, id);
  }

  PluginContext plugin{kPluginKindMmp};
  void* handle = nullptr;
  TestProtocoller* conn = nullptr;
};

TEST_F(FrameTest, HeldBytesGoInFrontOfTheChunkOfTheirSide) {
  const uint8_t chunk[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  conn->PrependCache(1, chunk, 10, 0);
  EXPECT_EQ(10u, conn->m_data.Size());
  EXPECT_EQ(0, conn->m_data.Data()[10]);

  conn->StoreCache(false, chunk, 7);
  // A server chunk goes behind the server cache only.
  conn->StoreCache(true, chunk + 7, 3);
  conn->PrependCache(2, chunk, 2, 4);
  EXPECT_EQ("abcdefgab", std::string(reinterpret_cast<char*>(conn->m_data.Data()), conn->m_data.Size()));
  for (uint32_t i = 9; i < 14; ++i) EXPECT_EQ(0, conn->m_data.Data()[i]);
  EXPECT_TRUE(conn->m_serverCache.Empty());
  EXPECT_EQ(3u, conn->m_clientCache.Size());

  // Nothing to prepend leaves everything as it was.
  conn->PrependCache(1, nullptr, 5, 0);
  conn->PrependCache(1, chunk, 0, 0);
  EXPECT_EQ(3u, conn->m_clientCache.Size());
  EXPECT_EQ(9u, conn->m_data.Size());

  // Holding back from an offset keeps the bytes before as the main data; what the side held
  // already stays behind what is held now.
  conn->m_direction = 1;
  conn->HoldBackFrom(5);
  EXPECT_EQ("abcde", std::string(reinterpret_cast<char*>(conn->m_data.Data()), conn->m_data.Size()));
  EXPECT_EQ("fgabhij", std::string(reinterpret_cast<char*>(conn->m_clientCache.Data()), conn->m_clientCache.Size()));
  conn->ClearCache(true);
  EXPECT_EQ(0u, conn->m_clientCache.Capacity());
}

TEST(DataBuffer, EditsKeepTheTailZero) {
  DataBuffer buffer;
  const std::string text = "0123456789";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto view = [&] { return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size()); };
  buffer.Assign(bytes, 10, 4);
  for (uint32_t i = 10; i < 15; ++i) EXPECT_EQ(0, buffer.Data()[i]);
  buffer.Erase(2, 3);
  EXPECT_EQ("0156789", view());
  EXPECT_EQ(0, buffer.Data()[7]);
  buffer.Replace(1, 2, bytes, 5);
  EXPECT_EQ("0012346789", view());
  buffer.Replace(0, 6, bytes + 9, 1);
  EXPECT_EQ("96789", view());
  EXPECT_EQ(0, buffer.Data()[5]);
  buffer.Append(bytes, 3);
  EXPECT_EQ("96789012", view());
  buffer.Truncate(4);
  EXPECT_EQ("9678", view());
  EXPECT_EQ(0, buffer.Data()[4]);
  // Assigning bytes of the buffer itself.
  buffer.Assign(buffer.Data() + 1, 3);
  EXPECT_EQ("678", view());

  DataBuffer held;
  buffer.MoveTailTo(1, held);
  EXPECT_EQ("6", view());
  EXPECT_EQ("78", std::string(reinterpret_cast<const char*>(held.Data()), held.Size()));
  // Moving everything hands the storage over.
  const uint8_t* storage = buffer.Data();
  buffer.MoveTailTo(0, held);
  EXPECT_EQ(storage, held.Data());
  EXPECT_TRUE(buffer.Empty());

  uint8_t* rebuilt = AllocateArray(4);
  std::memcpy(rebuilt, "abc", 4);
  buffer.Adopt(rebuilt, 3);
  EXPECT_EQ("abc", view());
  EXPECT_EQ(0, buffer.Data()[3]);
}

TEST_F(FrameTest, DetectionArgumentChecks) {
  for (int32_t direction : {0, 3, -1}) {
    int32_t id = 5;
    EXPECT_EQ(prtc_dcNeedMoreData, Detect(direction, "TEST", &id));
    EXPECT_EQ(-1, id);
  }
  EXPECT_EQ(0, conn->detectCalls);
  EXPECT_EQ(prtc_dcNeedMoreData, Detect(1, "", nullptr));
}

TEST_F(FrameTest, DetectionWithNullIdResetsAndSwitchesOn) {
  const uint8_t held[2] = {'h', 'i'};
  conn->StoreCache(true, held, 2);
  conn->StoreCache(false, held, 2);
  conn->m_passCounter = 4;
  EXPECT_EQ(prtc_dcProtocolDetected, Detect(1, "TEST", nullptr));
  EXPECT_EQ(prtc_pmProcessModeOn, conn->m_processMode);
  EXPECT_TRUE(conn->m_clientCache.Empty());
  EXPECT_TRUE(conn->m_serverCache.Empty());
  EXPECT_EQ(0, conn->m_passCounter);
}

TEST_F(FrameTest, PrognosisRunsOut) {
  EXPECT_EQ(prtc_dcNeedMoreData, Detect(1, "nope", nullptr));
  EXPECT_EQ(prtc_dcProtocolUnknown, Detect(1, "nope", nullptr));
  EXPECT_EQ(prtc_dcProtocolUnknown, Detect(1, "TEST", nullptr));
}

TEST_F(FrameTest, ProcessBeforeDetectionDeliversNothing) {
  Process(1, "line\n");
  EXPECT_TRUE(g_deliveries.empty());
}

TEST_F(FrameTest, SendBackGoesToTheOppositeSide) {
  Detected();
  Process(1, "to server\n");
  Process(2, "to client\n");
  ASSERT_EQ(2u, g_deliveries.size());
  EXPECT_EQ(2, g_deliveries[0].side);
  EXPECT_EQ("to server\n", g_deliveries[0].bytes);
  EXPECT_EQ(1, g_deliveries[1].side);
  EXPECT_EQ(prtc_pmProcessModeOn, g_deliveries[1].processMode);
}

TEST_F(FrameTest, HeldBackTailIsJoinedWithTheNextChunk) {
  Detected();
  Process(1, "ab");
  Process(1, "c\nde");
  Process(2, "srv\n");
  Process(1, "f\n");
  ASSERT_EQ(3u, g_deliveries.size());
  EXPECT_EQ("abc\n", g_deliveries[0].bytes);
  EXPECT_EQ("srv\n", g_deliveries[1].bytes);
  EXPECT_EQ("def\n", g_deliveries[2].bytes);
}

TEST_F(FrameTest, InPlaceCallsDeliverTheHostsBytesAndCopyOnlyWhatIsHeld) {
  Detected();
  conn->inPlace = true;
  const std::string first = "ab\ncd";
  Process(1, first);
  ASSERT_EQ(1u, g_deliveries.size());
  EXPECT_EQ("ab\n", g_deliveries[0].bytes);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(first.data()), g_deliveries[0].from);
  EXPECT_EQ("cd", std::string(reinterpret_cast<const char*>(conn->m_clientCache.Data()), conn->m_clientCache.Size()));
  Process(1, "e\nf\n");  // behind held bytes: assembled
  const std::string server = "srv\n";
  Process(2, server);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(server.data()), g_deliveries.back().from);
  {
    // No memory to hold the cut tail back: the call's bytes go on whole, nothing stays held.
    AllocationFailureScope failNext(1);
    Process(1, "gh\nij");
  }
  EXPECT_TRUE(conn->m_clientCache.Empty());
  std::string delivered;
  for (const auto& d : g_deliveries) delivered += d.bytes;
  EXPECT_EQ("ab\ncde\nf\nsrv\ngh\nij", delivered);
}

TEST_F(FrameTest, TwentyOneUndecidedCallsGiveUp) {
  Detected();
  for (int i = 0; i < 20; ++i) Process(2, "x");
  EXPECT_EQ(prtc_pmProcessModeOn, conn->m_processMode);
  Process(2, "\n");  // done: the count restarts
  for (int i = 0; i < 20; ++i) Process(2, "y");
  EXPECT_EQ(prtc_pmProcessModeOn, conn->m_processMode);
  Process(2, "y");
  EXPECT_EQ(prtc_pmExitProcessMode, conn->m_processMode);
  EXPECT_EQ(0, conn->m_passCounter);
  // Every byte held back on the way reached the client, in order, with the exit code last.
  std::string delivered;
  for (const auto& d : g_deliveries) delivered += d.bytes;
  EXPECT_EQ(std::string(20, 'x') + "\n" + std::string(21, 'y'), delivered);
  EXPECT_EQ(prtc_pmExitProcessMode, g_deliveries.back().processMode);
  // Given up: nothing is processed or delivered any more.
  const size_t count = g_deliveries.size();
  Process(2, "more\n");
  EXPECT_EQ(count, g_deliveries.size());
}

TEST_F(FrameTest, LeavingProcessModeDeliversBothSidesHeldBytes) {
  Detected();
  Process(1, "client-tail");
  conn->SetHoldBackCap(8);
  Process(2, "ok\nserver-tail-longer-than-cap");
  ASSERT_EQ(prtc_pmExitProcessMode, conn->m_processMode);
  ASSERT_EQ(3u, g_deliveries.size());
  EXPECT_EQ("ok\n", g_deliveries[0].bytes);
  EXPECT_EQ(1, g_deliveries[0].side);
  // What the server side held follows its main data; the client's reaches the server.
  bool sawClientTail = false, sawServerTail = false;
  for (size_t i = 1; i < 3; ++i) {
    if (g_deliveries[i].bytes == "client-tail") sawClientTail = g_deliveries[i].side == 2;
    if (g_deliveries[i].bytes == "server-tail-longer-than-cap") sawServerTail = g_deliveries[i].side == 1;
  }
  EXPECT_TRUE(sawClientTail);
  EXPECT_TRUE(sawServerTail);
  EXPECT_TRUE(conn->m_clientCache.Empty() && conn->m_serverCache.Empty());
}

TEST_F(FrameTest, ConnectionDoneDeliversWhatIsHeldBack) {
  Detected();
  Process(1, "partial");
  EXPECT_TRUE(g_deliveries.empty());
  frame::DoneConnectionEntry(handle, RecordSendBack, nullptr);
  handle = nullptr;
  ASSERT_EQ(1u, g_deliveries.size());
  EXPECT_EQ("partial", g_deliveries[0].bytes);
  EXPECT_EQ(2, g_deliveries[0].side);
}

TEST_F(FrameTest, ExceptionInWorkStillDeliversMainData) {
  Detected();
  conn->throwInProcess = true;
  Process(1, "data\n");
  ASSERT_EQ(1u, g_deliveries.size());
  EXPECT_EQ("data\n", g_deliveries[0].bytes);
  EXPECT_EQ(1, conn->m_passCounter);
}

TEST_F(FrameTest, AllocationFailureNeverCrossesTheBoundary) {
  Detected();
  Process(1, "held");
  const std::string chunk = std::string(100, 'z') + "\n";
  {
    AllocationFailureScope failNext(1);
    Process(1, chunk);
  }
  // The chunk could not be assembled: the held bytes and the chunk went out as they were.
  std::string delivered;
  for (const auto& d : g_deliveries) delivered += d.bytes;
  EXPECT_EQ("held" + std::string(100, 'z') + "\n", delivered);
  EXPECT_TRUE(conn->m_clientCache.Empty());

  void* plugin = nullptr;
  {
    AllocationFailureScope failNext(1);
    frame::InitEntry<PluginContext>(LogChannel::Mmp, nullptr, &plugin, nullptr, kPluginKindMmp);
  }
  EXPECT_EQ(nullptr, plugin);
  void* connection = &plugin;
  {
    AllocationFailureScope failNext(1);
    EXPECT_EQ(-1, frame::ConnectionInitEntry<TestProtocoller>(nullptr, nullptr, &connection));
  }
  EXPECT_EQ(nullptr, connection);
  int32_t result = -1;
  frame::DetectEntry(nullptr, 1, reinterpret_cast<const uint8_t*>("TEST"), 4, nullptr, &result, 99);
  EXPECT_EQ(prtc_dcProtocolUnknown, result);
}

TEST(PluginLifecycle, InitDoneAndReallocateBuffer) {
  void* plugin = nullptr;
  void* realloc = reinterpret_cast<void*>(1);
  EXPECT_EQ(0, frame::InitEntry<PluginContext>(LogChannel::Icq, nullptr, &plugin, nullptr, kPluginKindIcq));
  ASSERT_NE(nullptr, plugin);
  EXPECT_EQ(kPluginKindIcq, static_cast<PluginContext*>(plugin)->m_kind);
  EXPECT_EQ(0, frame::DoneEntry(plugin));
  EXPECT_EQ(0, frame::DoneEntry(nullptr));
  EXPECT_EQ(0, frame::InitEntry<PluginContext>(LogChannel::Icq, nullptr, nullptr, &realloc, kPluginKindIcq));
  auto fn = reinterpret_cast<ReallocateBufferProc>(realloc);
  EXPECT_EQ(&ReallocateBuffer, fn);

  uint8_t* buffer = nullptr;
  EXPECT_FALSE(fn(&buffer, 0));
  EXPECT_EQ(nullptr, buffer);
  EXPECT_FALSE(fn(nullptr, 10));
  ASSERT_TRUE(fn(&buffer, 100));
  uint8_t* first = buffer;
  ASSERT_NE(nullptr, first);
  ASSERT_TRUE(fn(&buffer, 100));  // releases the old array
  ReleaseArray(buffer);
}

TEST(PluginLifecycle, SharedTableSetReplaces) {
  PluginContext plugin(kPluginKindJabber);
  plugin.SetShared("k", "v1");
  plugin.SetShared("k", "v2");
  EXPECT_EQ(1u, plugin.m_sharedTable.size());
  EXPECT_EQ("v2", plugin.FindShared("k").value());
  EXPECT_FALSE(plugin.FindShared("x").has_value());
}

TEST(Diagnostics, SwitchingOnStaysSilent) {
  Diagnostics& d = Diag(LogChannel::Ftp);
  const uint8_t on = 1, off = 0;
  frame::InitEntry<PluginContext>(LogChannel::Ftp, &on, nullptr, nullptr, kPluginKindFtp);
  EXPECT_FALSE(d.IsLoggingOn());
  EXPECT_EQ("", d.GetLogPath());
  EXPECT_EQ("", d.GetLogPath());
  d.WriteLogLine("CONTROL CONNECTION: test\n");
  d.WriteDump("CC\\DETECT");
  int built = 0;
  auto sideEffect = [&] { ++built; return "x"; };
  PRTC_LOG(LogChannel::Ftp, "TEXT ", sideEffect(), "\n");
  EXPECT_EQ(0, built);  // no text is built while logging is off
  frame::InitEntry<PluginContext>(LogChannel::Ftp, &off, nullptr, nullptr, kPluginKindFtp);
  EXPECT_FALSE(d.IsLoggingOn());
  EXPECT_STREQ("FTP\\", d.FolderName());
  EXPECT_EQ("a 12 -3 0x1F", LogText("a ", 12, ' ', -3, " 0x", Hex{31}));
}

}  // namespace
}  // namespace prtc::test
