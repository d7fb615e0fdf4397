// The FTP rows of the workload table: a control dialogue of commands and replies, one line per
// call, and RETR data in stream, block and compressed mode in 16 KiB chunks, without caching
// limits and with a size limit of 64 KiB (four chunks are held back, then analysed at once).
// The host lets everything pass; a verdict of 1 would block the transfer or the command rather
// than change a text, so FTP has no rewriting rows.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "frame/entry_points.h"
#include "ftp/data_connection.h"
#include "ftp/prediction_base.h"
#include "prtc/prtc.h"

namespace {

using namespace prtc;
using namespace prtc::ftp;
using prtc::bench::RegisterTableWorkload;

int32_t PRTC_CALL NoopSendBack(void*, uint32_t, int32_t, const uint8_t* data, uint32_t, uint32_t) {
  benchmark::DoNotOptimize(data);
  return 0;
}

int32_t PRTC_CALL NoopAnalyze(void*, int32_t, void* record, uint32_t, uint32_t) {
  benchmark::DoNotOptimize(record);
  return 0;
}

const uint16_t kAddress[] = {'1', '0', '.', '0', '.', '0', '.', '5', 0};

int32_t PRTC_CALL ControlInfo(void*, ConnectionInfoBlock* block) {
  block->plainAddress = kAddress;
  block->plainPort = 21;
  return 0;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A logged-in control connection of its own plug-in context.
class Control {
 public:
  Control() {
    prtc_ftp_Init(nullptr, &m_plugin, nullptr);
    prtc_ftp_ConnectionInit(m_plugin, nullptr, &ControlInfo, &m_connection);
    Detect(2, "220 Welcome\r\n");
    Detect(1, "USER anonymous\r\n");
    Detect(2, "331 Password required\r\n");
    Feed(1, "PASS guest\r\n");
    Feed(2, "230 Logged in\r\n");
  }
  ~Control() {
    prtc_ftp_ConnectionDone(m_connection, &NoopSendBack, &NoopAnalyze);
    prtc_ftp_Done(m_plugin);
  }
  void Feed(int32_t direction, const std::string& line) {
    prtc_ftp_ConnectionProcess(m_connection, direction, Bytes(line), uint32_t(line.size()), &NoopSendBack,
                               &NoopAnalyze);
  }

 private:
  void Detect(int32_t direction, const std::string& chunk) {
    int32_t result = 0;
    prtc_ftp_ConnectionDetect(m_connection, direction, Bytes(chunk), uint32_t(chunk.size()), nullptr, &result);
  }
  void* m_plugin = nullptr;
  void* m_connection = nullptr;
};

// Commands with their replies; CWD and CDUP send a URL check to the host.
const std::vector<std::pair<int32_t, std::string>> kDialogue = {
    {1, "CWD pub/releases\r\n"},      {2, "250 Directory successfully changed.\r\n"},
    {1, "PWD\r\n"},                   {2, "257 \"/pub/releases\" is the current directory\r\n"},
    {1, "TYPE I\r\n"},                {2, "200 Switching to Binary mode.\r\n"},
    {1, "SIZE archive-2026.tar.gz\r\n"}, {2, "213 104857600\r\n"},
    {1, "MDTM archive-2026.tar.gz\r\n"}, {2, "213 20261222120000\r\n"},
    {1, "NOOP\r\n"},                  {2, "200 NOOP ok.\r\n"},
    {1, "SYST\r\n"},                  {2, "215 UNIX Type: L8\r\n"},
    {1, "CDUP\r\n"},                  {2, "250 Directory successfully changed.\r\n"},
};

// One plug-in context with an activated prediction and a data connection bound to it.
struct BoundTransfer {
  BoundTransfer(int32_t mode, uint32_t maxMilliseconds, uint32_t maxSize) {
    plugin = std::make_unique<FtpPluginContext>();
    prediction = plugin->CreatePrediction("10.0.0.5", 40000);
    plugin->SetTransferParameters(prediction, kStructureFile, kTypeImage, mode, 0);
    plugin->SetUrlAndOffset(prediction, -1, "10.0.0.5/pub/large.iso");
    plugin->ActivatePrediction(prediction);
    connection = TryBindDataConnection(plugin.get(), nullptr, "10.0.0.5", 40000, 0, maxMilliseconds, maxSize);
    plugin->AddConnection(connection.get());
    int32_t id = 0;
    int32_t result = 0;
    frame::DetectEntry(connection.get(), 2, nullptr, 0, &id, &result, prtc_piFtp);
  }
  ~BoundTransfer() {
    connection->Cleanup(2, &NoopSendBack, &NoopAnalyze);
    connection.reset();
    plugin->ReleasePrediction(prediction);
  }
  void Feed(const std::string& chunk) {
    frame::ProcessEntry(connection.get(), 2, Bytes(chunk), uint32_t(chunk.size()), &NoopSendBack, &NoopAnalyze);
  }

  std::unique_ptr<FtpPluginContext> plugin;
  PredictionContext* prediction = nullptr;
  std::unique_ptr<FtpDataConnection> connection;
};

std::string FileBytes(size_t size) {
  std::string out(size, '\0');
  uint32_t seed = 1;
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 16);
  }
  return out;
}

// A chunk of `size` bytes: the file itself (stream), whole blocks (block) or literal units of
// at most 127 bytes (compressed).
std::string Chunk(int32_t mode, size_t size) {
  const std::string data = FileBytes(size);
  if (mode == kModeStream) return data;
  std::string out;
  size_t i = 0;
  while (out.size() < size) {
    const size_t left = size - out.size();
    if (mode == kModeBlock) {
      const size_t n = std::min<size_t>(left - 3, 0xFFFF);
      out.push_back('\0');
      out.push_back(char(n >> 8));
      out.push_back(char(n & 0xFF));
      out.append(data, i, n);
      i += n;
    } else {
      const size_t n = std::min<size_t>(left - 1, 127);
      if (n == 0) {
        out.push_back(char(0xC1));  // one filler byte
        break;
      }
      out.push_back(char(n));
      out.append(data, i, n);
      i += n;
    }
  }
  return out;
}

constexpr size_t kChunk = 16384;

[[maybe_unused]] const bool kRegistered = [] {
  std::size_t dialogueBytes = 0;
  for (const auto& line : kDialogue) dialogueBytes += line.second.size();
  RegisterTableWorkload("FTP", "control dialogue, line per call", "no-op", "lines", dialogueBytes,
                        double(kDialogue.size()), dialogueBytes / kDialogue.size(), [](benchmark::State& state) {
                          Control control;
                          for (auto _ : state) {
                            for (const auto& [direction, line] : kDialogue) control.Feed(direction, line);
                          }
                        });
  const std::pair<int32_t, const char*> modes[] = {
      {kModeStream, "stream"}, {kModeBlock, "block"}, {kModeCompressed, "compressed"}};
  for (const auto& [mode, name] : modes) {
    for (const bool limits : {false, true}) {
      const std::string workload = std::string("data ") + name + " 16 KiB, " + (limits ? "64 KiB cache" : "no caching");
      const std::string chunk = Chunk(mode, kChunk);
      RegisterTableWorkload("FTP", workload, "no-op", "chunks", chunk.size(), 1, chunk.size(),
                            [mode = mode, limits, chunk](benchmark::State& state) {
                              BoundTransfer transfer(mode, limits ? 3600000u : 0u, limits ? 65536u : 0u);
                              for (auto _ : state) transfer.Feed(chunk);
                            });
    }
  }
  return true;
}();

}  // namespace
