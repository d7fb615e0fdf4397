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
#include <functional>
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
// RegisterTableWorkload handles `bytes` bytes and `items` packets or lines per step in process
// calls of about `callSize` bytes. `make` sets the workload up (a recognised connection, say) and
// returns its step. The table (paired_table.cpp) alternates short slices of the workload's steps
// with slices of a memcpy of the same bytes in calls of the same size, so both see the same load;
// each row is also a Google Benchmark "table/<protocol>/<workload>/<host>" for --all.
using TableStep = std::function<void()>;
using TableStepFactory = std::function<TableStep()>;

struct TableRow {
  std::string protocol;
  std::string workload;
  std::string host;  // "no-op" (verdict 0) or "rewrite" (verdict 1, one text changed)
  std::string unit;  // "packets", "lines", "stanzas", ...
  std::string benchmark;
  std::size_t bytes = 0;
  double items = 0;
  std::size_t callSize = 0;
  double target = 0;  // the ratio to memcpy the row should reach; 0: none set
  TableStepFactory make;
};

inline std::vector<TableRow>& TableRows() {
  static std::vector<TableRow> rows;
  return rows;
}

inline TableRow& RegisterTableWorkload(const std::string& protocol, const std::string& workload,
                                       const std::string& host, const std::string& unit, std::size_t bytes,
                                       double items, std::size_t callSize, TableStepFactory make) {
  const std::string name = "table/" + protocol + "/" + workload + "/" + host;
  benchmark::RegisterBenchmark(name.c_str(), [make, bytes, items](benchmark::State& state) {
    const TableStep step = make();
    for (auto _ : state) step();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["items"] = benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate);
  });
  TableRows().push_back({protocol, workload, host, unit, name, bytes, items, callSize, 0, std::move(make)});
  return TableRows().back();
}

}  // namespace prtc::bench

#define PRTC_BENCH_CONCAT_(a, b) a##b
#define PRTC_BENCH_CONCAT(a, b) PRTC_BENCH_CONCAT_(a, b)
#define PRTC_THROUGHPUT_BENCHMARK(name, baseline, ...)                                        \
  [[maybe_unused]] static benchmark::internal::Benchmark* PRTC_BENCH_CONCAT(prtc_bench_, name) = \
      ::prtc::bench::RegisterThroughput(#name, baseline, __VA_ARGS__)

#endif  // PRTC_BENCH_BENCH_UTIL_H
