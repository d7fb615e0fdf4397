// prtc_bench: Google Benchmark's usual output, then a table of each throughput benchmark next to
// its baseline of the same chunk size (see bench_util.h). With --table it runs only the
// library's workload table (the "table/" benchmarks and their memcpy baselines), each three
// times briefly, and prints that table alone with the medians.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_util.h"

namespace {

struct Measured {
  std::string name;  // "<benchmark>/<size>"
  double bytesPerSecond = 0;
  double itemsPerSecond = 0;
};

// Keeps the console output and remembers each run's throughput (the median when repeated).
class ThroughputCollector : public benchmark::ConsoleReporter {
 public:
  ThroughputCollector(bool color, bool quiet)
      : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular), quiet_(quiet) {}

  bool ReportContext(const Context& context) override {
    return quiet_ ? true : ConsoleReporter::ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    if (!quiet_) ConsoleReporter::ReportRuns(runs);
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

  // The workload table: protocol, workload, host, MB/s, items per second, the memcpy of the same
  // bytes in calls of the same size, and the ratio.
  void PrintWorkloadTable() const {
    bool header = false;
    for (const prtc::bench::TableRow& row : prtc::bench::TableRows()) {
      const auto it = index_.find(row.benchmark);
      if (it == index_.end()) continue;
      const Measured& m = results_[it->second];
      const auto base = index_.find(prtc::bench::MemcpyBaselineName(row.callSize));
      const double baseRate = base == index_.end() ? 0 : results_[base->second].bytesPerSecond;
      if (!header) {
        std::printf("%-8s %-38s %-8s %10s %14s %-8s %8s %11s %8s\n", "protocol", "workload", "host", "MB/s",
                    "per second", "unit", "call B", "memcpy MB/s", "ratio");
        header = true;
      }
      char ratio[32] = "-";
      if (baseRate > 0) std::snprintf(ratio, sizeof ratio, "%.4f", m.bytesPerSecond / baseRate);
      std::printf("%-8s %-38s %-8s %10.1f %14.0f %-8s %8zu %11.0f %8s\n", row.protocol.c_str(),
                  row.workload.c_str(), row.host.c_str(), m.bytesPerSecond / 1e6, m.itemsPerSecond,
                  row.unit.c_str(), row.callSize, baseRate / 1e6, ratio);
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

  bool quiet_ = false;
  std::vector<Measured> results_;
  std::map<std::string, std::size_t> index_;
};

}  // namespace

int main(int argc, char** argv) {
  // --table: only the workload table, each benchmark run briefly unless told otherwise.
  bool table = false;
  bool filtered = false;
  bool timed = false;
  bool repeated = false;
  std::string userFilter;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--table") == 0) {
      table = true;
      continue;
    }
    if (std::strncmp(argv[i], "--benchmark_filter=", 19) == 0) {
      filtered = true;
      userFilter = argv[i] + 19;
      continue;
    }
    timed = timed || std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
    repeated = repeated || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    args.push_back(argv[i]);
  }
  // In table mode a filter picks workloads; their memcpy baselines always run.
  std::string filter = "--benchmark_filter=";
  if (table) filter += filtered ? "(" + userFilter + ")|^table/memcpy/" : "^table/";
  else filter += filtered ? userFilter : ".";
  // Short runs, three of each, the median kept: a shared machine's load moves single runs.
  static char minTime[] = "--benchmark_min_time=0.1";
  static char repetitions[] = "--benchmark_repetitions=3";
  args.push_back(filter.data());
  if (table && !timed) args.push_back(minTime);
  if (table && !repeated) args.push_back(repetitions);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  ThroughputCollector collector(isatty(fileno(stdout)) != 0, table);
  benchmark::RunSpecifiedBenchmarks(&collector);
  collector.PrintTable();
  collector.PrintWorkloadTable();
  benchmark::Shutdown();
  return 0;
}
