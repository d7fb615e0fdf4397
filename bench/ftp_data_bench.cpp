// RETR through an FTP data connection with a host that does nothing: every chunk is assembled
// into the main data, decoded, handed to Analyze as a content block and delivered through
// SendBack. No caching limits. Stream mode needs one copy of the chunk (into the main data);
// block and compressed mode also copy the decoded content.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_ftp_session.h"
#include "bench_util.h"
#include "frame/entry_points.h"
#include "ftp/data_connection.h"
#include "ftp/prediction_base.h"

namespace {

using namespace prtc;
using namespace prtc::ftp;

using prtc::bench::BoundTransfer;
using prtc::bench::FileBytes;
using prtc::bench::FramedChunk;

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
