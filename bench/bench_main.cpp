// prtc_bench: Google Benchmark's usual output, then a table of each throughput benchmark next to
// its baseline of the same chunk size (see bench_util.h).
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_util.h"

namespace {

struct Measured {
  std::string name;  // "<benchmark>/<size>"
  double bytesPerSecond = 0;
};

// Keeps the console output and remembers each run's throughput (the median when repeated).
class ThroughputCollector : public benchmark::ConsoleReporter {
 public:
  explicit ThroughputCollector(bool color)
      : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const auto counter = run.counters.find("bytes_per_second");
      if (counter == run.counters.end()) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.str();
      auto [it, inserted] = index_.try_emplace(name, results_.size());
      if (inserted) results_.push_back({name, counter->second.value});
      else if (aggregate) results_[it->second].bytesPerSecond = counter->second.value;
    }
  }

  void PrintTable() const {
    if (results_.empty()) return;
    std::printf("\n%-40s %14s %10s\n", "benchmark/bytes", "MiB/s", "vs base");
    for (const Measured& m : results_) {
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ThroughputCollector collector(isatty(fileno(stdout)) != 0);
  benchmark::RunSpecifiedBenchmarks(&collector);
  collector.PrintTable();
  benchmark::Shutdown();
  return 0;
}
