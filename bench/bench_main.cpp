// prtc_bench: Google Benchmark's usual output, then a table of each throughput benchmark next to
// its baseline of the same chunk size (see bench_util.h).
//   --table [--rounds=N] [--slice-ms=M] [--benchmark_filter=REGEX]
//       the library's workload table, each row paired with its memcpy baseline in alternating
//       slices (paired_table.h); exits 1 when a row misses its target ratio
//   --count-steps=N --benchmark_filter=REGEX
//       runs N steps of each matching row for an instruction count under callgrind
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_util.h"
#include "paired_table.h"

namespace {

struct Measured {
  std::string name;  // "<benchmark>/<size>"
  double bytesPerSecond = 0;
  double itemsPerSecond = 0;
};

// Keeps the console output and remembers each run's throughput (the median when repeated).
class ThroughputCollector : public benchmark::ConsoleReporter {
 public:
  explicit ThroughputCollector(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const auto counter = run.counters.find("bytes_per_second");
      if (counter == run.counters.end()) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      const auto items = run.counters.find("items");
      const double itemsPerSecond = items == run.counters.end() ? 0 : items->second.value;
      const std::string name = run.run_name.str();
      auto [it, inserted] = index_.try_emplace(name, results_.size());
      if (inserted) {
        results_.push_back({name, counter->second.value, itemsPerSecond});
      } else if (aggregate) {
        results_[it->second].bytesPerSecond = counter->second.value;
        results_[it->second].itemsPerSecond = itemsPerSecond;
      }
    }
  }

  void PrintTable() const {
    bool any = false;
    for (const Measured& m : results_) any = any || m.name.rfind("table/", 0) != 0;
    if (!any) return;
    std::printf("\n%-40s %14s %10s\n", "benchmark/bytes", "MiB/s", "vs base");
    for (const Measured& m : results_) {
      if (m.name.rfind("table/", 0) == 0) continue;
      std::printf("%-40s %14.1f %10s\n", m.name.c_str(), m.bytesPerSecond / (1024.0 * 1024.0),
                  Ratio(m).c_str());
    }
  }

 private:
  std::string Ratio(const Measured& m) const {
    const auto slash = m.name.rfind('/');
    if (slash == std::string::npos) return "-";
    const auto baseline = prtc::bench::Baselines().find(m.name.substr(0, slash));
    if (baseline == prtc::bench::Baselines().end()) return "-";
    const auto base = index_.find(baseline->second + m.name.substr(slash));
    if (base == index_.end() || results_[base->second].bytesPerSecond <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", m.bytesPerSecond / results_[base->second].bytesPerSecond);
    return text;
  }

  std::vector<Measured> results_;
  std::map<std::string, std::size_t> index_;
};

}  // namespace

// The value of "--name=value" in `arg`, or nullptr.
const char* OptionValue(const char* arg, const char* name) {
  const std::size_t length = std::strlen(name);
  return std::strncmp(arg, name, length) == 0 && arg[length] == '=' ? arg + length + 1 : nullptr;
}

int main(int argc, char** argv) {
  bool table = false;
  long long countSteps = 0;
  prtc::bench::PairedOptions paired;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const char* value = nullptr;
    if (i > 0 && std::strcmp(argv[i], "--table") == 0) {
      table = true;
    } else if ((value = OptionValue(argv[i], "--rounds")) != nullptr) {
      paired.rounds = std::max(1, std::atoi(value));
    } else if ((value = OptionValue(argv[i], "--slice-ms")) != nullptr) {
      paired.sliceSeconds = std::max(1.0, std::atof(value)) / 1000.0;
    } else if ((value = OptionValue(argv[i], "--count-steps")) != nullptr) {
      countSteps = std::max(1LL, std::atoll(value));
    } else {
      if ((value = OptionValue(argv[i], "--benchmark_filter")) != nullptr) paired.filter = value;
      args.push_back(argv[i]);
    }
  }
  if (countSteps > 0) {
    prtc::bench::RunCountedRows(paired.filter, uint64_t(countSteps));
    return 0;
  }
  if (table) return prtc::bench::RunPairedTable(paired) == 0 ? 0 : 1;
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  ThroughputCollector collector(isatty(fileno(stdout)) != 0);
  benchmark::RunSpecifiedBenchmarks(&collector);
  collector.PrintTable();
  benchmark::Shutdown();
  return 0;
}
