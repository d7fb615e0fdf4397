#include "paired_table.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <vector>

#include "bench_util.h"

namespace prtc::bench {

namespace {

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// `bytes` bytes copied in calls of `callSize` bytes, the baseline step of a row.
class MemcpyStep {
 public:
  MemcpyStep(std::size_t bytes, std::size_t callSize)
      : m_source(std::max<std::size_t>(bytes, 1), 0x5A), m_target(m_source.size()),
        m_callSize(std::max<std::size_t>(callSize, 1)) {}
  void operator()() {
    for (std::size_t at = 0; at < m_source.size(); at += m_callSize) {
      const std::size_t length = std::min(m_callSize, m_source.size() - at);
      std::memcpy(m_target.data() + at, m_source.data() + at, length);
      benchmark::DoNotOptimize(m_target.data());
      benchmark::ClobberMemory();
    }
  }

 private:
  std::vector<unsigned char> m_source;
  std::vector<unsigned char> m_target;
  std::size_t m_callSize;
};

// Steps per second of `step` over one slice of thread CPU time, running `batch` steps between
// clock reads.
template <class Step>
double Slice(Step& step, uint64_t batch, double seconds) {
  const double start = ThreadSeconds();
  double now = start;
  uint64_t steps = 0;
  do {
    for (uint64_t i = 0; i < batch; ++i) step();
    steps += batch;
    now = ThreadSeconds();
  } while (now - start < seconds);
  return double(steps) / (now - start);
}

// Steps that take about a millisecond, from a short first run (which also warms caches up).
template <class Step>
uint64_t Batch(Step& step, double seconds) {
  const double rate = Slice(step, 1, seconds);
  return std::max<uint64_t>(1, uint64_t(rate / 1000.0));
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string RowName(const TableRow& row) { return row.protocol + "/" + row.workload + "/" + row.host; }

bool Matches(const TableRow& row, const std::string& filter) {
  return filter.empty() || std::regex_search(RowName(row), std::regex(filter));
}

struct PairedResult {
  double stepsPerSecond = 0;
  double memcpyStepsPerSecond = 0;
  double ratio = 0;
  double lowest = 0;
  double highest = 0;
};

PairedResult MeasurePaired(const TableRow& row, const PairedOptions& options) {
  TableStep step = row.make();
  MemcpyStep copy(row.bytes, row.callSize);
  const uint64_t workBatch = Batch(step, options.sliceSeconds);
  const uint64_t copyBatch = Batch(copy, options.sliceSeconds);
  std::vector<double> work, base, ratios;
  for (int round = 0; round < options.rounds; ++round) {
    work.push_back(Slice(step, workBatch, options.sliceSeconds));
    base.push_back(Slice(copy, copyBatch, options.sliceSeconds));
    ratios.push_back(work.back() / base.back());
  }
  return {Median(work), Median(base), Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
          *std::max_element(ratios.begin(), ratios.end())};
}

}  // namespace

int RunPairedTable(const PairedOptions& options) {
  std::printf("%-8s %-38s %-8s %10s %12s %-8s %7s %11s %8s %17s %7s\n", "protocol", "workload", "host", "MB/s",
              "per second", "unit", "call B", "memcpy MB/s", "ratio", "ratio min..max", "target");
  int missed = 0;
  for (const TableRow& row : TableRows()) {
    if (!Matches(row, options.filter)) continue;
    const PairedResult r = MeasurePaired(row, options);
    char spread[40];
    std::snprintf(spread, sizeof spread, "%.4f..%.4f", r.lowest, r.highest);
    char target[24] = "-";
    if (row.target > 0) {
      const bool met = r.ratio >= row.target;
      missed += met ? 0 : 1;
      std::snprintf(target, sizeof target, "%g %s", row.target, met ? "met" : "SHORT");
    }
    std::printf("%-8s %-38s %-8s %10.1f %12.0f %-8s %7zu %11.0f %8.4f %17s %7s\n", row.protocol.c_str(),
                row.workload.c_str(), row.host.c_str(), r.stepsPerSecond * double(row.bytes) / 1e6,
                r.stepsPerSecond * row.items, row.unit.c_str(), row.callSize,
                r.memcpyStepsPerSecond * double(row.bytes) / 1e6, r.ratio, spread, target);
    std::fflush(stdout);
  }
  return missed;
}

// Kept out of line so that callgrind can count its instructions alone.
[[gnu::noinline]] void CountedSteps(const TableStep& step, uint64_t steps) {
  for (uint64_t i = 0; i < steps; ++i) step();
}

void RunCountedRows(const std::string& filter, uint64_t steps) {
  for (const TableRow& row : TableRows()) {
    if (!Matches(row, filter)) continue;
    const TableStep step = row.make();
    step();  // first-use set-up (tables, lazily built state) stays outside the count
    CountedSteps(step, steps);
    std::printf("%s %llu\n", RowName(row).c_str(), static_cast<unsigned long long>(steps));
  }
}

}  // namespace prtc::bench
