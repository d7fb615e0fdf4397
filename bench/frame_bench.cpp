// The frame's own cost per chunk: assemble the chunk behind the side's cache, settle the call,
// deliver through SendBack. A pass-through protocoller isolates it from any protocol work.
#include <vector>

#include "bench_util.h"
#include "frame/entry_points.h"
#include "frame/protocoller_context.h"

namespace {

class PassThrough : public prtc::ProtocollerContext {
 public:
  PassThrough(void* host, prtc::PluginContext* plugin)
      : ProtocollerContext(host, plugin, prtc::LogChannel::Mmp) {}
  int32_t DetectProcedure(int32_t, const uint8_t*, uint32_t, int32_t*, bool) override {
    return prtc_dcProtocolDetected;
  }
  prtc::ProcessOutcome Work(const uint8_t*, uint32_t) override { return prtc::ProcessOutcome::kDone; }
};

int32_t PRTC_CALL CountingSendBack(void* host, uint32_t, int32_t, const uint8_t* data, uint32_t length,
                                   uint32_t) {
  *static_cast<uint64_t*>(host) += length + data[0];
  return 0;
}

}  // namespace

PRTC_THROUGHPUT_BENCHMARK(frame_assemble_deliver, "memcpy", [](benchmark::State& state, std::size_t size) {
  prtc::PluginContext plugin(prtc::kPluginKindMmp);
  uint64_t delivered = 0;
  void* connection = nullptr;
  prtc::frame::ConnectionInitEntry<PassThrough>(&plugin, &delivered, &connection);
  int32_t result = 0;
  const std::vector<uint8_t> chunk(size, 0x5A);
  prtc::frame::DetectEntry(connection, 1, chunk.data(), uint32_t(size), nullptr, &result, 0);
  for (auto _ : state) {
    prtc::frame::ProcessEntry(connection, 1, chunk.data(), uint32_t(size), CountingSendBack, nullptr);
  }
  benchmark::DoNotOptimize(delivered);
  prtc::frame::DoneConnectionEntry(connection, CountingSendBack, nullptr);
});
