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
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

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


// The library's workload table (scripts/bench): every workload registered with
// RegisterTableWorkload runs as "table/<protocol>/<workload>/<host>", processes `bytes` bytes and
// `items` packets or lines per iteration in process calls of about `callSize` bytes, and is shown
// next to "table/memcpy/<callSize>", a memcpy of the same bytes in calls of the same size,
// measured in the same run (registered once per call size).
struct TableRow {
  std::string protocol;
  std::string workload;
  std::string host;  // "no-op" (verdict 0) or "rewrite" (verdict 1, one text changed)
  std::string unit;  // "packets", "lines", "stanzas", ...
  std::string benchmark;
  std::size_t callSize = 0;
};

inline std::vector<TableRow>& TableRows() {
  static std::vector<TableRow> rows;
  return rows;
}

inline std::string MemcpyBaselineName(std::size_t callSize) { return "table/memcpy/" + std::to_string(callSize); }

inline void RegisterMemcpyBaseline(std::size_t callSize) {
  static std::set<std::size_t> registered;
  if (!registered.insert(callSize).second) return;
  benchmark::RegisterBenchmark(MemcpyBaselineName(callSize).c_str(), [callSize](benchmark::State& state) {
    std::vector<unsigned char> source(callSize, 0x5A);
    std::vector<unsigned char> target(callSize);
    for (auto _ : state) {
      std::memcpy(target.data(), source.data(), callSize);
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(callSize));
  });
}

// body(state) runs the timed loop; each iteration handles `bytes` bytes and `items` items.
template <class Body>
void RegisterTableWorkload(const std::string& protocol, const std::string& workload, const std::string& host,
                           const std::string& unit, std::size_t bytes, double items, std::size_t callSize,
                           Body body) {
  const std::string name = "table/" + protocol + "/" + workload + "/" + host;
  TableRows().push_back({protocol, workload, host, unit, name, callSize});
  RegisterMemcpyBaseline(callSize);
  benchmark::RegisterBenchmark(name.c_str(), [body, bytes, items](benchmark::State& state) {
    body(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["items"] = benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate);
  });
}

}  // namespace prtc::bench

#define PRTC_BENCH_CONCAT_(a, b) a##b
#define PRTC_BENCH_CONCAT(a, b) PRTC_BENCH_CONCAT_(a, b)
#define PRTC_THROUGHPUT_BENCHMARK(name, baseline, ...)                                        \
  [[maybe_unused]] static benchmark::internal::Benchmark* PRTC_BENCH_CONCAT(prtc_bench_, name) = \
      ::prtc::bench::RegisterThroughput(#name, baseline, __VA_ARGS__)

#endif  // PRTC_BENCH_BENCH_UTIL_H
