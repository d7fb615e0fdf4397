// An FTP dialogue followed end to end through the exported entry points, as the host drives it:
// the control connection on one thread, the data connection on another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/plugin_context.h"
#include "ftp/keep_alive.h"
#include "host/host.h"
#include "host/host_connection.h"
#include "host/scripted_policy.h"

namespace prtc::ftp {
namespace {

using host::FtpRequest;
using host::RequestKind;

constexpr const char* kServer = "10.0.0.5";
constexpr uint32_t kPid = 4711;
constexpr const char* kUrl = "10.0.0.5/pub/file.bin";  // after CWD pub

std::string Pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = char(seed >> 16);
  }
  return out;
}

std::string Block(uint8_t descriptor, const std::string& data) {
  std::string out;
  out.push_back(char(descriptor));
  out.push_back(char(data.size() >> 8));
  out.push_back(char(data.size() & 0xFF));
  return out + data;
}

std::vector<std::string> Cut(const std::string& bytes, size_t piece) {
  std::vector<std::string> out;
  for (size_t i = 0; i < bytes.size(); i += piece) out.push_back(bytes.substr(i, piece));
  return out;
}

struct TransferCase {
  const char* name;
  bool blockMode = false;
  uint32_t maxMilliseconds = 0;
  uint32_t maxSize = 0;
  std::vector<int32_t> contentVerdicts;  // start block first
  size_t piece = 1000;
  // The host asks detection with the first chunk (and delivers that chunk itself) instead of
  // asking before the first chunk.
  bool detectOnFirstChunk = false;
  // The server's 226 comes only after the data connection has ended (else it comes while the
  // data connection still works and waits for it).
  bool finalReplyAfterDataEnded = false;
  // The plug-in context's hold-back cap (0: the default).
  uint32_t holdBackCap = 0;
  // The server's final reply, in the chunks it comes in.
  std::vector<std::string> finalReply{"226 Transfer complete\r\n"};
};

struct TransferResult {
  std::string wire;                      // what the server sent on the data connection
  std::string toClient;                  // what the client received on the data connection
  std::vector<FtpRequest> requests;      // analysis requests of the data connection
  std::string controlToClient;           // replies the client received
  bool dataFinishedBefore226 = false;
  uint32_t dataProcessMode = 0;
  std::vector<std::string> violations;
};

class FtpTransfer {
 public:
  explicit FtpTransfer(const TransferCase& c) : m_case(c) {
    host::ConnectionInfo controlInfo;
    controlInfo.plainAddress = kServer;
    controlInfo.plainPort = 21;
    controlInfo.processId = kPid;
    m_control.SetConnectionInfo(controlInfo);
    m_control.SetPolicy(std::make_shared<host::ScriptedPolicy>());
    host::ConnectionInfo dataInfo;
    dataInfo.plainAddress = "10.0.0.005";  // the host may write it differently
    dataInfo.plainPort = 40000;
    dataInfo.processId = kPid;
    dataInfo.cachingTimeLimit = c.maxMilliseconds;
    dataInfo.cachingSizeLimit = c.maxSize;
    m_data.SetConnectionInfo(dataInfo);
    m_policy = std::make_shared<host::ScriptedPolicy>();
    m_policy->QueueVerdicts(RequestKind::FtpContent, c.contentVerdicts);
    m_data.SetPolicy(m_policy);
  }

  host::ScriptedPolicy& DataPolicy() { return *m_policy; }
  host::HostConnection& DataHost() { return m_data; }
  host::HostConnection& ControlHost() { return m_control; }

  // Feeds one line of a side of the control connection.
  using Feed = std::function<void(const std::string&)>;
  // `after` continues the dialogue on the control connection once the transfer has ended.
  TransferResult Run(const std::string& wire,
                     const std::function<void(const Feed& client, const Feed& server)>& after = {}) {
    TransferResult result;
    result.wire = wire;
    host::Host host(PRTC_HOST_API(ftp, prtc_piFtp));
    if (m_case.holdBackCap != 0) {
      static_cast<PluginContext*>(host.PluginContext())->m_holdBackCap = m_case.holdBackCap;
    }
    host::ConnectionHandle control = host.Connect(m_control);
    auto server = [&](const std::string& line) { host.Feed(control, 2, line); };
    auto client = [&](const std::string& line) { host.Feed(control, 1, line); };
    server("220 Welcome\r\n");
    client("USER anonymous\r\n");
    server("331 Password please\r\n");
    EXPECT_EQ(control.state, host::ConnectionState::Processing);
    client("PASS x\r\n");
    server("230 Logged in\r\n");
    client("TYPE I\r\n");
    server("200 Type set\r\n");
    if (m_case.blockMode) {
      client("MODE B\r\n");
      server("200 Mode set\r\n");
    }
    client("CWD pub\r\n");
    server("250 Directory changed\r\n");
    client("PASV\r\n");
    server("227 Entering Passive Mode (10,0,0,5,156,64)\r\n");

    // The client opens the data connection after the 227 reply; the host registers it at once.
    std::atomic<bool> dataConnected{false};
    std::atomic<bool> retrSent{false};
    std::atomic<bool> dataClosing{false};
    std::thread dataThread([&] {
      host::ConnectionHandle data = host.Connect(m_data);
      EXPECT_EQ(data.initStatus, 0);
      dataConnected = true;
      while (!retrSent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The data connection is recognised from its prediction, not from bytes: the host may ask
      // before the first chunk, or with it (and then delivers that chunk itself).
      if (!m_case.detectOnFirstChunk) {
        host.Detect(data, 2, std::string_view());
        EXPECT_EQ(data.state, host::ConnectionState::Processing);
      }
      for (const std::string& chunk : Cut(wire, m_case.piece)) {
        host.Feed(data, 2, chunk);
        std::this_thread::yield();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      result.dataProcessMode = m_data.LastProcessMode();
      dataClosing = true;
      host.Close(data);
    });
    while (!dataConnected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client("RETR file.bin\r\n");
    server("150 Opening BINARY mode data connection\r\n");
    retrSent = true;
    if (m_case.finalReplyAfterDataEnded) dataThread.join();
    for (const std::string& chunk : m_case.finalReply) server(chunk);
    // The 226 reply was held until the data connection had finished: it was being closed, or
    // (block mode) its end of file had been delivered.
    result.dataFinishedBefore226 = dataClosing.load() || m_data.DeliveredSize(1) == wire.size();
    result.toClient = m_data.Delivered(1);
    if (dataThread.joinable()) dataThread.join();
    result.toClient = m_data.Delivered(1);
    result.requests = m_data.FtpRequests();
    result.controlToClient = m_control.Delivered(1);
    for (const auto& v : m_control.Violations()) result.violations.push_back(v);
    for (const auto& v : m_data.Violations()) result.violations.push_back(v);
    if (after) after(client, server);
    client("QUIT\r\n");
    return result;
  }

 private:
  TransferCase m_case;
  host::HostConnection m_control;
  host::HostConnection m_data;
  std::shared_ptr<host::ScriptedPolicy> m_policy;
};

std::string Contents(const std::vector<FtpRequest>& requests) {
  std::string out;
  for (const FtpRequest& r : requests) out += r.content;
  return out;
}

class FtpTransferTable : public testing::TestWithParam<TransferCase> {};

TEST_P(FtpTransferTable, FileReachesTheHostInBlocksAndTheClientUnchanged) {
  const TransferCase& c = GetParam();
  const std::string file = Pattern(200000, 11);
  std::string wire = file;
  if (c.blockMode) {
    wire.clear();
    for (const std::string& part : Cut(file, 30000)) wire += Block(0, part);
    wire += Block(0x40, "");
  }
  FtpTransfer transfer(c);
  const TransferResult r = transfer.Run(wire);
  EXPECT_TRUE(r.violations.empty());
  EXPECT_TRUE(r.dataFinishedBefore226);
  EXPECT_NE(r.controlToClient.find("150 Opening"), std::string::npos);
  EXPECT_EQ(r.controlToClient.substr(r.controlToClient.size() - 23), "226 Transfer complete\r\n");
  // Nothing lost, reordered or sent twice.
  EXPECT_EQ(r.toClient.size(), r.wire.size());
  EXPECT_TRUE(r.toClient == r.wire);
  ASSERT_GE(r.requests.size(), 3u);
  EXPECT_EQ(r.requests.front().blockKind, uint32_t(prtc_bkStart));
  EXPECT_EQ(r.requests.front().url, kUrl);
  for (size_t i = 1; i + 1 < r.requests.size(); ++i) {
    EXPECT_EQ(r.requests[i].blockKind, uint32_t(prtc_bkRegular)) << i;
  }
  EXPECT_EQ(r.requests.back().blockKind, uint32_t(prtc_bkLast));
  EXPECT_EQ(Contents(r.requests), file);
  uint32_t offset = 0;
  for (const FtpRequest& req : r.requests) {
    EXPECT_EQ(req.fileOffset, offset);
    EXPECT_EQ(req.fileId, r.requests.front().fileId);
    offset += uint32_t(req.content.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, FtpTransferTable,
    testing::Values(TransferCase{"StreamNoCaching"},
                    TransferCase{"StreamSizeLimit", false, 60000, 8192},
                    TransferCase{"StreamTimeLimit", false, 1, 0, {}, 700},
                    // A caching size above the hold-back cap: the file is still analysed.
                    TransferCase{"StreamSizeLimitAboveTheCap", false, 60000, 100000, {}, 8192, false, false, 65536},
                    TransferCase{"BlockNoCaching", true, 0, 0, {}, 4096},
                    TransferCase{"BlockSizeLimit", true, 60000, 50000, {}, 1500},
                    TransferCase{"StreamDetectedOnFirstChunk", false, 0, 0, {}, 1000, true},
                    TransferCase{"StreamCachingDetectedOnFirstChunk", false, 60000, 4000, {}, 1000, true},
                    TransferCase{"BlockDetectedOnFirstChunk", true, 0, 0, {}, 777, true}),
    [](const testing::TestParamInfo<TransferCase>& i) { return i.param.name; });

// The client learns that the file was blocked: the transfer's 226 becomes the blocked reply,
// whether it came while the data connection still worked or after it had ended.
TEST(FtpTransfer, BlockedContentStopsTheTransferAndFailsItsFinalReply) {
  for (const bool finalReplyAfterDataEnded : {false, true}) {
    SCOPED_TRACE(finalReplyAfterDataEnded);
    TransferCase c{"Blocked"};
    c.contentVerdicts = {0, 0, 0, 1};  // start block, two clear blocks, then blocked
    c.finalReplyAfterDataEnded = finalReplyAfterDataEnded;
    const std::string file = Pattern(20000, 5);
    FtpTransfer transfer(c);
    const TransferResult r = transfer.Run(file);
    EXPECT_EQ(r.toClient, file.substr(0, 2000));
    ASSERT_EQ(r.requests.size(), 4u);  // no closing block after a blocking verdict
    EXPECT_EQ(r.requests.back().content, file.substr(2000, 1000));
    EXPECT_TRUE(r.dataFinishedBefore226);
    const std::string blocked = "550 Resource is blocked by Sentorix\r\n";
    ASSERT_GE(r.controlToClient.size(), blocked.size());
    EXPECT_EQ(r.controlToClient.substr(r.controlToClient.size() - blocked.size()), blocked);
    EXPECT_EQ(r.controlToClient.find("226"), std::string::npos);
    EXPECT_EQ(r.controlToClient.find(blocked), r.controlToClient.size() - blocked.size());
  }
}

// A blocked file stays blocked on its control connection: a retry (REST at the offset the
// client reached, RETR again) would bring the blocked bytes with its first chunk, which the
// host forwards before any verdict. The library answers such a RETR itself, however the path
// is written; other files still reach the server.
TEST(FtpTransfer, ABlockedFileStaysBlockedOnItsControlConnection) {
  TransferCase c{"BlockedRetry"};
  c.contentVerdicts = {0, 0, 0, 1};
  FtpTransfer transfer(c);
  host::HostConnection& control = transfer.ControlHost();
  const std::string blocked = "550 Resource is blocked by Sentorix\r\n";
  struct Retry {
    const char* command;
    bool refused;
  };
  const Retry retries[] = {{"RETR file.bin\r\n", true},
                           {"RETR /pub/./sub/../FILE.bin\r\n", true},
                           {"RETR other.bin\r\n", false}};
  const TransferResult r = transfer.Run(Pattern(20000, 5), [&](const auto& client, const auto& server) {
    client("REST 2000\r\n");
    server("350 Restarting at 2000\r\n");
    for (const Retry& retry : retries) {
      SCOPED_TRACE(retry.command);
      const size_t toServer = control.Delivered(2).size();
      const size_t toClient = control.Delivered(1).size();
      client(retry.command);
      EXPECT_EQ(control.Delivered(2).substr(toServer), retry.refused ? "" : retry.command);
      EXPECT_EQ(control.Delivered(1).substr(toClient), retry.refused ? blocked : "");
      if (!retry.refused) server("550 No such file\r\n");
    }
  });
  EXPECT_EQ(r.controlToClient.substr(r.controlToClient.size() - blocked.size()), blocked);
  EXPECT_TRUE(control.Violations().empty());
}

// A multi-line final reply (as pure-ftpd writes it) in pieces: the client gets the blocked reply
// alone, never a "226-" line it would have to read on to a "226 " line; a transfer that is not
// blocked gets the reply unchanged.
TEST(FtpTransfer, AMultiLineFinalReplyInPiecesIsReplacedWhole) {
  const std::vector<std::vector<std::string>> replies = {
      {"226-File successfully transferred\r\n", "226 0.000 seconds\r\n"},
      {"226-File succ", "essfully transferred\r\n226-More\r\n226 0.0", "00 seconds\r\n"}};
  const std::string blocked = "550 Resource is blocked by Sentorix\r\n";
  for (const auto& reply : replies) {
    for (const bool block : {true, false}) {
      for (const bool finalReplyAfterDataEnded : {false, true}) {
        SCOPED_TRACE(testing::Message() << reply.size() << block << finalReplyAfterDataEnded);
        TransferCase c{"MultiLine"};
        if (block) c.contentVerdicts = {0, 0, 0, 1};
        c.finalReplyAfterDataEnded = finalReplyAfterDataEnded;
        c.finalReply = reply;
        FtpTransfer transfer(c);
        const TransferResult r = transfer.Run(Pattern(20000, 5));
        std::string whole;
        for (const std::string& chunk : reply) whole += chunk;
        const std::string preliminary = "150 Opening BINARY mode data connection\r\n";
        const size_t end = r.controlToClient.find(preliminary);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(r.controlToClient.substr(end + preliminary.size()), block ? blocked : whole);
        EXPECT_TRUE(r.violations.empty());
      }
    }
  }
}

TEST(FtpTransfer, IgnoreVerdictPassesTheRestUnanalysed) {
  TransferCase c{"Ignored"};
  c.contentVerdicts = {0, 0, 2};
  const std::string file = Pattern(20000, 6);
  FtpTransfer transfer(c);
  const TransferResult r = transfer.Run(file);
  EXPECT_EQ(r.toClient, file);
  ASSERT_EQ(r.requests.size(), 3u);
  EXPECT_EQ(Contents(r.requests), file.substr(0, 2000));
}

// A long analysis of the last block: the keep-alive thread hands the client 10-byte pieces of
// the held data meanwhile; the final delivery sends the rest and nothing twice.
TEST(FtpTransfer, KeepAliveCoversALongLastBlockAnalysis) {
  StopKeepAlive();
  SetKeepAlivePeriodMs(20);
  TransferCase c{"KeepAlive", true};
  c.piece = 100000;  // the whole last block in one chunk
  const std::string file = Pattern(12000, 8);
  const std::string wire = Block(0, file.substr(0, 2000)) + Block(0x40, file.substr(2000));
  FtpTransfer transfer(c);
  std::atomic<uint64_t> piecesSeen{0};
  transfer.DataPolicy().SetFtpHook([&](const FtpRequest& request, SAnalyzeBlockFTP&) -> std::optional<int32_t> {
    if (request.blockKind != prtc_bkLast) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (transfer.DataHost().DeliveryCount(1) < 4 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    piecesSeen = transfer.DataHost().DeliveryCount(1);
    return 0;
  });
  const TransferResult r = transfer.Run(wire);
  SetKeepAlivePeriodMs(kDefaultKeepAlivePeriodMs);
  EXPECT_GE(piecesSeen.load(), 4u);
  EXPECT_TRUE(r.toClient == wire);
  const auto deliveries = transfer.DataHost().Deliveries(1);
  ASSERT_GE(deliveries.size(), 5u);
  for (size_t i = 0; i + 1 < deliveries.size(); ++i) EXPECT_EQ(deliveries[i].bytes.size(), 10u);
  EXPECT_NE(deliveries.front().thread, deliveries.back().thread);
  EXPECT_EQ(Contents(r.requests), file);
  EXPECT_EQ(r.requests.back().blockKind, uint32_t(prtc_bkLast));
  EXPECT_TRUE(r.dataFinishedBefore226);
}

}  // namespace
}  // namespace prtc::ftp
