// Throughput benchmarks over the chunk sizes the host hands out, compared with memcpy.
//
// A benchmark registered with PRTC_THROUGHPUT_BENCHMARK(name, baseline, body) runs at every size
// of kChunkSizes as "<name>/<size>"; body(state, size) runs the timed loop and processes `size`
// bytes per iteration. The closing table of prtc_bench (bench_main.cpp) prints each benchmark's
// bytes per second and its ratio to "<baseline>/<size>" measured in the same run; the memcpy
// baseline is registered as "memcpy" (memcpy_bench.cpp).
//
//   PRTC_THROUGHPUT_BENCHMARK(FrameDeliver, "memcpy", [](benchmark::State& state, std::size_t size) {
//     ...setup...
//     for (auto _ : state) { ...one chunk of `size` bytes... }
//   });
#ifndef PRTC_BENCH_BENCH_UTIL_H
#define PRTC_BENCH_BENCH_UTIL_H

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace prtc::bench {

inline constexpr std::array<std::size_t, 6> kChunkSizes{64, 256, 1024, 4096, 16384, 65536};

// Benchmark name -> the name of the baseline its throughput is compared with.
inline std::map<std::string, std::string>& Baselines() {
  static std::map<std::string, std::string> baselines;
  return baselines;
}

template <class Body>
benchmark::internal::Benchmark* RegisterThroughput(const std::string& name, const std::string& baseline,
                                                    Body body) {
  Baselines()[name] = baseline;
  auto* b = benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    body(state, size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  });
  for (std::size_t size : kChunkSizes) b->Arg(static_cast<int64_t>(size));
  return b;
}

}  // namespace prtc::bench

#define PRTC_BENCH_CONCAT_(a, b) a##b
#define PRTC_BENCH_CONCAT(a, b) PRTC_BENCH_CONCAT_(a, b)
#define PRTC_THROUGHPUT_BENCHMARK(name, baseline, ...)                                        \
  [[maybe_unused]] static benchmark::internal::Benchmark* PRTC_BENCH_CONCAT(prtc_bench_, name) = \
      ::prtc::bench::RegisterThroughput(#name, baseline, __VA_ARGS__)

#endif  // PRTC_BENCH_BENCH_UTIL_H
