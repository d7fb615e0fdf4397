// The FTP control connection's cost per command and reply line, through the exported entry
// points with a host that does nothing. Each chunk is cut into lines, every line is parsed and
// followed, and the chunk is delivered through SendBack. The throughput benchmarks fill chunks of
// the host's sizes with whole lines; "lines" counts lines per second (and its inverse, the time
// per line). The parser benchmarks measure one line alone.
#include <cstring>
#include <string>
#include <vector>

#include "bench_ftp_session.h"
#include "bench_util.h"
#include "ftp/command_parser.h"
#include "prtc/prtc.h"

namespace {

using namespace prtc;
using namespace prtc::ftp;

// A logged-in control connection of its own plug-in context.
using Control = prtc::bench::FtpControl;

// Whole lines from `lines`, in turn, filling exactly `size` bytes; the last line is padded
// (with `pad` + filler + CR LF) to end the chunk on a line end. Counts the lines.
std::string FillLines(size_t size, const std::vector<std::string>& lines, const std::string& pad,
                      size_t* count) {
  std::string out;
  size_t i = 0;
  *count = 0;
  while (true) {
    const std::string& line = lines[i++ % lines.size()];
    if (out.size() + line.size() + pad.size() + 3 > size) break;
    out += line;
    ++*count;
  }
  out += pad;
  out.append(size - out.size() - 2, 'x');
  out += "\r\n";
  ++*count;
  return out;
}

void RunLines(benchmark::State& state, Control& control, int32_t direction, const std::string& chunk,
              size_t lines) {
  for (auto _ : state) control.Feed(direction, chunk);
  state.counters["lines"] = benchmark::Counter(double(lines), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["time_per_line"] = benchmark::Counter(
      double(lines), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Client commands that are followed without a URL check.
PRTC_THROUGHPUT_BENCHMARK(FtpControlCommands, "memcpy", [](benchmark::State& state, std::size_t size) {
  Control control;
  size_t lines = 0;
  const std::string chunk = FillLines(
      size, {"NOOP\r\n", "TYPE I\r\n", "PWD\r\n", "MODE S\r\n", "SIZE file.bin\r\n", "PASV\r\n",
             "STRU F\r\n", "REST 1048576\r\n", "SYST\r\n", "LIST -la\r\n"},
      "SITE ", &lines);
  RunLines(state, control, 1, chunk, lines);
});

// Commands that send a URL check to the host (CWD and RETR walk the location).
PRTC_THROUGHPUT_BENCHMARK(FtpControlUrlChecks, "memcpy", [](benchmark::State& state, std::size_t size) {
  Control control;
  size_t lines = 0;
  const std::string chunk =
      FillLines(size, {"CWD pub/releases\r\n", "RETR archive-2026.tar.gz\r\n", "CDUP\r\n"}, "CWD ", &lines);
  RunLines(state, control, 1, chunk, lines);
});

// Server replies to a command that accepts them (parsed, code checked, nothing pending).
PRTC_THROUGHPUT_BENCHMARK(FtpControlReplies, "memcpy", [](benchmark::State& state, std::size_t size) {
  Control control;
  control.Feed(1, "STAT\r\n");
  size_t lines = 0;
  const std::string chunk =
      FillLines(size, {"211 Status ok\r\n", "212 Directory status\r\n", "213 File status 1024\r\n"},
                "211 ", &lines);
  RunLines(state, control, 2, chunk, lines);
});

// A command line trickled one byte per chunk while `range(0)` bytes of it are held back: the
// search for its line feed resumes where it stopped, so time_per_byte stays the same however
// much is held (up to the control cap).
void BM_FtpControlTrickledLine(benchmark::State& state) {
  Control control;
  const std::string head = "STOR " + std::string(size_t(state.range(0)) - 5, 'a');
  const std::string byte = "a";
  constexpr int kBytes = 256;
  for (auto _ : state) {
    state.PauseTiming();
    control.Feed(1, head);
    state.ResumeTiming();
    for (int i = 0; i < kBytes; ++i) control.Feed(1, byte);
    state.PauseTiming();
    control.Feed(1, "\r\n");
    state.ResumeTiming();
  }
  state.counters["time_per_byte"] = benchmark::Counter(
      double(kBytes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FtpControlTrickledLine)->Arg(1 << 10)->Arg(60 << 10);

void BM_FtpParseCommand(benchmark::State& state) {
  const std::string line = "RETR pub/releases/archive-2026.tar.gz\r\n";
  FtpCommand command;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseCommand(line, &command));
    benchmark::DoNotOptimize(command.lineLength);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_FtpParseCommand);

void BM_FtpParseResponse(benchmark::State& state) {
  const std::string line = "227 Entering Passive Mode (192,168,1,2,19,137)\r\n";
  FtpResponse response;
  std::string host;
  uint16_t port = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseResponse(line, &response));
    benchmark::DoNotOptimize(ParsePassiveAddress(response.text, &host, &port));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_FtpParseResponse);

}  // namespace
