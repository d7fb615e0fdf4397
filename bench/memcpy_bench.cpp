// The baseline every throughput benchmark is measured against: one memcpy of the chunk.
#include <cstring>
#include <vector>

#include "bench_util.h"

PRTC_THROUGHPUT_BENCHMARK(memcpy, "memcpy", [](benchmark::State& state, std::size_t size) {
  std::vector<unsigned char> source(size, 0x5A);
  std::vector<unsigned char> target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
});
