// RETR through an FTP data connection with a host that does nothing: every chunk is assembled
// into the main data, decoded, handed to Analyze as a content block and delivered through
// SendBack. No caching limits. Stream mode needs one copy of the chunk (into the main data);
// block and compressed mode also copy the decoded content.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "frame/entry_points.h"
#include "ftp/data_connection.h"
#include "ftp/prediction_base.h"

namespace {

using namespace prtc;
using namespace prtc::ftp;

int32_t PRTC_CALL NoopSendBack(void*, uint32_t, int32_t, const uint8_t* data, uint32_t, uint32_t) {
  benchmark::DoNotOptimize(data);
  return 0;
}

int32_t PRTC_CALL NoopAnalyze(void*, int32_t, void* record, uint32_t, uint32_t) {
  benchmark::DoNotOptimize(record);
  return 0;
}

// One plug-in context with an activated prediction and a data connection bound to it.
struct BoundTransfer {
  explicit BoundTransfer(int32_t mode) {
    plugin = std::make_unique<FtpPluginContext>();
    prediction = plugin->CreatePrediction("10.0.0.5", 40000);
    plugin->SetTransferParameters(prediction, kStructureFile, kTypeImage, mode, 0);
    plugin->SetUrlAndOffset(prediction, -1, "10.0.0.5/pub/large.iso");
    plugin->ActivatePrediction(prediction);
    connection = TryBindDataConnection(plugin.get(), nullptr, "10.0.0.5", 40000, 0, 0, 0);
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
    frame::ProcessEntry(connection.get(), 2, reinterpret_cast<const uint8_t*>(chunk.data()),
                        uint32_t(chunk.size()), &NoopSendBack, &NoopAnalyze);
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

// A chunk of `size` bytes made of complete blocks (block mode) or literal units (compressed).
std::string FramedChunk(int32_t mode, size_t size) {
  const std::string data = FileBytes(size);
  std::string out;
  size_t i = 0;
  while (out.size() < size) {
    const size_t left = size - out.size();
    if (mode == kModeBlock) {
      if (left < 4) {
        out.append(left, ' ');  // never reached for the sizes measured
        break;
      }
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

void RunTransfer(benchmark::State& state, int32_t mode, const std::string& chunk) {
  BoundTransfer transfer(mode);
  for (auto _ : state) {
    transfer.Feed(chunk);
  }
}

}  // namespace

PRTC_THROUGHPUT_BENCHMARK(FtpDataStream, "memcpy", [](benchmark::State& state, std::size_t size) {
  RunTransfer(state, kModeStream, FileBytes(size));
});

PRTC_THROUGHPUT_BENCHMARK(FtpDataBlock, "memcpy", [](benchmark::State& state, std::size_t size) {
  RunTransfer(state, kModeBlock, FramedChunk(kModeBlock, size));
});

PRTC_THROUGHPUT_BENCHMARK(FtpDataCompressed, "memcpy", [](benchmark::State& state, std::size_t size) {
  RunTransfer(state, kModeCompressed, FramedChunk(kModeCompressed, size));
});
