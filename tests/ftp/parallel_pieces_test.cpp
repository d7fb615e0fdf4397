// One file fetched in pieces over parallel REST-ed transfers (as lftp's pget does), through the
// exported entry points: the host sees one file, and the table of files in transfer is empty
// once the transfers are over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "ftp/prediction_base.h"
#include "host/host.h"
#include "host/host_connection.h"
#include "host/scripted_policy.h"
#include "platform/clock.h"

namespace prtc::ftp {
namespace {

using host::FtpRequest;

constexpr const char* kServer = "10.0.0.5";
constexpr uint32_t kPid = 4242;
constexpr const char* kUrl = "10.0.0.5/pub/big.iso";

std::string Pattern(size_t n) {
  std::string out(n, '\0');
  uint32_t seed = 99;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = char(seed >> 16);
  }
  return out;
}

// Control and data connection of one transfer.
struct Transfer {
  host::HostConnection controlHost;
  host::HostConnection dataHost;
  host::ConnectionHandle control;
  host::ConnectionHandle data;
};

class ParallelPieces : public testing::Test {
 protected:
  ParallelPieces() {
    policy->SetHostFileContext(0x5EED);
    policy->SetFtpHook([this](const FtpRequest& request, SAnalyzeBlockFTP&) -> std::optional<int32_t> {
      if (request.urlCheck == 0) requests.push_back(request);
      return std::nullopt;
    });
  }

  FtpPluginContext& Plugin() { return *static_cast<FtpPluginContext*>(host.PluginContext()); }

  // Logs in, announces the passive port, binds the data connection and retrieves the file from
  // `offset` (REST-ed unless 0).
  Transfer& Start(uint32_t offset, uint16_t port) {
    auto& t = *transfers.emplace_back(std::make_unique<Transfer>());
    host::ConnectionInfo controlInfo;
    controlInfo.plainAddress = kServer;
    controlInfo.plainPort = 21;
    controlInfo.processId = kPid;
    t.controlHost.SetConnectionInfo(controlInfo);
    t.controlHost.SetPolicy(std::make_shared<host::ScriptedPolicy>());
    t.control = host.Connect(t.controlHost);
    auto server = [&](const std::string& line) { host.Feed(t.control, 2, line); };
    auto client = [&](const std::string& line) { host.Feed(t.control, 1, line); };
    server("220 Welcome\r\n");
    client("USER anonymous\r\n");
    server("331 Password please\r\n");
    client("PASS x\r\n");
    server("230 Logged in\r\n");
    client("CWD pub\r\n");
    server("250 Directory changed\r\n");
    client("PASV\r\n");
    server("227 Entering Passive Mode (10,0,0,5," + std::to_string(port >> 8) + "," +
           std::to_string(port & 0xFF) + ")\r\n");
    host::ConnectionInfo dataInfo;
    dataInfo.plainAddress = kServer;
    dataInfo.plainPort = port;
    dataInfo.processId = kPid;
    t.dataHost.SetConnectionInfo(dataInfo);
    t.dataHost.SetPolicy(policy);
    t.data = host.Connect(t.dataHost);
    if (offset != 0) {
      client("REST " + std::to_string(offset) + "\r\n");
      server("350 Restarting\r\n");
    }
    client("RETR big.iso\r\n");
    server("150 Opening BINARY mode data connection\r\n");
    host.Detect(t.data, 2, std::string_view());
    EXPECT_EQ(t.data.state, host::ConnectionState::Processing);
    return t;
  }

  // The data connection ends; then the server's final reply (the client aborted all pieces but
  // the one that reached the end of the file).
  void Finish(Transfer& t, bool aborted) {
    host.Close(t.data);
    host.Feed(t.control, 2, aborted ? "426 Transfer aborted\r\n" : "226 Transfer complete\r\n");
  }

  host::Host host{PRTC_HOST_API(ftp, prtc_piFtp)};
  std::shared_ptr<host::ScriptedPolicy> policy = std::make_shared<host::ScriptedPolicy>();
  std::vector<FtpRequest> requests;  // content requests of every data connection, in order
  std::vector<std::unique_ptr<Transfer>> transfers;
};

// Four pieces received interleaved, each aborted piece running a little past the start of the
// next one. The pieces join up when the last open one completes them, or, when it ends first,
// its end closes the file.
TEST_F(ParallelPieces, HostSeesOneFileWithOneStartAndOneLastBlock) {
  const std::string file = Pattern(40000);
  const uint32_t starts[] = {0, 10000, 20000, 30000};
  for (const bool lastPieceCompletesTheFile : {true, false}) {
    SCOPED_TRACE(lastPieceCompletesTheFile);
    requests.clear();
    transfers.clear();
    std::vector<Transfer*> t;
    for (size_t i = 0; i < 4; ++i) t.push_back(&Start(starts[i], uint16_t(40000 + i)));
    // Each piece: its range (the last to the end of the file) and 600 bytes beyond.
    std::vector<std::string> pieces;
    for (size_t i = 0; i < 4; ++i) {
      const size_t end = i + 1 < 4 ? starts[i + 1] + 600 : file.size();
      pieces.push_back(file.substr(starts[i], end - starts[i]));
    }
    // Piece 1 keeps its final 2000 bytes back until the others have ended.
    const std::string held = pieces[1].substr(pieces[1].size() - 2000);
    pieces[1].resize(pieces[1].size() - 2000);
    for (size_t at = 0; at < 11000; at += 1500) {
      for (size_t i = 0; i < 4; ++i) {
        if (at < pieces[i].size()) host.Feed(t[i]->data, 2, std::string_view(pieces[i]).substr(at, 1500));
      }
    }
    Finish(*t[3], false);
    Finish(*t[0], true);
    Finish(*t[2], true);
    if (lastPieceCompletesTheFile) host.Feed(t[1]->data, 2, held);
    Finish(*t[1], true);

    ASSERT_GE(requests.size(), 3u);
    size_t startBlocks = 0;
    size_t lastBlocks = 0;
    std::string seen(file.size(), '\0');
    std::vector<bool> covered(file.size(), false);
    for (const FtpRequest& r : requests) {
      EXPECT_EQ(r.fileId, requests.front().fileId);
      EXPECT_EQ(r.url, kUrl);
      startBlocks += r.blockKind == uint32_t(prtc_bkStart);
      lastBlocks += r.blockKind == uint32_t(prtc_bkLast);
      if (r.blockKind != uint32_t(prtc_bkStart)) {
        EXPECT_EQ(r.hostFileContext, 0x5EEDu);
      }
      ASSERT_LE(r.fileOffset + r.content.size(), file.size());
      // Content at its true offset.
      EXPECT_EQ(r.content, file.substr(r.fileOffset, r.content.size())) << r.fileOffset;
      for (size_t k = 0; k < r.content.size(); ++k) covered[r.fileOffset + k] = true;
    }
    EXPECT_EQ(startBlocks, 1u);
    EXPECT_EQ(requests.front().blockKind, uint32_t(prtc_bkStart));
    EXPECT_EQ(lastBlocks, 1u);
    EXPECT_EQ(requests.back().blockKind, uint32_t(prtc_bkLast));
    EXPECT_EQ(requests.back().hasContent, lastPieceCompletesTheFile);
    if (!lastPieceCompletesTheFile) {
      EXPECT_EQ(requests.back().fileOffset, file.size());
    }
    EXPECT_EQ(std::count(covered.begin(), covered.end(), false),
              lastPieceCompletesTheFile ? 0 : 2000 - 600);
    EXPECT_EQ(Plugin().m_receivedFiles.FileCount(), 0u);
    for (Transfer* x : t) EXPECT_TRUE(x->dataHost.Violations().empty());
  }
}

// Two pieces start at once: the second one's content waits for the host's answer to the first
// one's start block, and carries the host's value of the file.
TEST_F(ParallelPieces, ContentOfASecondPieceWaitsForTheStartBlocksAnswer) {
  const std::string file = Pattern(20000);
  Transfer& a = Start(0, 40100);
  Transfer& b = Start(10000, 40101);
  std::atomic<bool> startEntered{false};
  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint32_t>> answered;  // (block kind, host file context) in order
  policy->SetFtpHook([&](const FtpRequest& request, SAnalyzeBlockFTP&) -> std::optional<int32_t> {
    if (request.blockKind == uint32_t(prtc_bkStart)) {
      startEntered = true;
      platform::SleepMs(150);
      std::lock_guard lock(mutex);
      answered.emplace_back(request.blockKind, 0x5EED);
      return std::nullopt;
    }
    std::lock_guard lock(mutex);
    answered.emplace_back(request.blockKind, request.hostFileContext);
    return std::nullopt;
  });
  std::thread first([&] { host.Feed(a.data, 2, std::string_view(file).substr(0, 10000)); });
  while (!startEntered) std::this_thread::yield();
  host.Feed(b.data, 2, std::string_view(file).substr(10000));
  first.join();
  Finish(a, true);
  Finish(b, false);
  std::lock_guard lock(mutex);
  ASSERT_GE(answered.size(), 3u);
  EXPECT_EQ(answered[0].first, uint32_t(prtc_bkStart));
  for (size_t i = 1; i < answered.size(); ++i) EXPECT_EQ(answered[i].second, 0x5EEDu) << i;
}

// Files received one after another leave nothing behind in the table of files in transfer.
TEST_F(ParallelPieces, TableIsEmptyAfterManyTransfers) {
  const std::string file = Pattern(3000);
  for (int round = 0; round < 50; ++round) {
    Transfer& t = Start(round % 2 == 0 ? 0 : 1000, uint16_t(41000 + round));
    host.Feed(t.data, 2, std::string_view(file).substr(round % 2 == 0 ? 0 : 1000));
    Finish(t, false);
  }
  EXPECT_EQ(Plugin().m_receivedFiles.FileCount(), 0u);
  size_t lastBlocks = 0;
  for (const FtpRequest& r : requests) lastBlocks += r.blockKind == uint32_t(prtc_bkLast);
  EXPECT_EQ(lastBlocks, 50u);
}

}  // namespace
}  // namespace prtc::ftp
