// The workload table measured in pairs: each row's workload and a memcpy of the same bytes in
// calls of the same size run in alternating slices of thread CPU time within one run, so a load
// that comes and goes on the machine moves both alike. The ratio of each round is workload
// throughput over memcpy throughput; the table shows the medians and the spread of the ratios.
#ifndef PRTC_BENCH_PAIRED_TABLE_H
#define PRTC_BENCH_PAIRED_TABLE_H

#include <cstdint>
#include <string>

namespace prtc::bench {

struct PairedOptions {
  std::string filter;        // ECMAScript regex over "<protocol>/<workload>/<host>"; empty: every row
  int rounds = 11;           // alternations per row
  double sliceSeconds = 0.05;  // thread CPU time of each slice
};

// Prints the table; returns the number of rows that have a target and miss it.
int RunPairedTable(const PairedOptions& options);

// Runs `steps` steps of each row matching `filter` after its set-up, inside CountedSteps (so
// callgrind can collect that function alone: --toggle-collect='*CountedSteps*'), and prints
// "<row> <steps>" per row.
void RunCountedRows(const std::string& filter, uint64_t steps);

}  // namespace prtc::bench

#endif  // PRTC_BENCH_PAIRED_TABLE_H
