// prtc-replay: reads packet captures and drives the protocol library through its exported entry
// points as the traffic monitor would. The README ("Replaying captures") describes it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "engine.h"
#include "host_options.h"
#include "output_sinks.h"
#include "protocol_table.h"
#include "reports.h"

namespace {

using namespace prtc::replay;

constexpr int kExitTransparency = 1;
constexpr int kExitInput = 2;

const char kUsage[] =
    "usage: prtc-replay [options] CAPTURE...\n"
    "Replays pcap/pcapng captures through the protocol library as the host would.\n"
    "\n"
    "library and protocols:\n"
    "  --library PATH           shared library (default: libprtc.so next to this program)\n"
    "  --protocols LIST         comma-separated, in the order the host asks them\n"
    "                           (default ftp,icq,jbr,mmp,yho; \"none\": the host alone)\n"
    "connection information (FTP):\n"
    "  --pid N                  client process id (default 0: none)\n"
    "  --caching-time MS        data connection caching time limit (default 0)\n"
    "  --caching-size BYTES     data connection caching size limit (default 0)\n"
    "  --external-address ADDR  external address of the client\n"
    "policy (default: allow everything):\n"
    "  --block-url GLOB         block FTP URLs matching GLOB (repeatable)\n"
    "  --block-file-content TEXT  block file content blocks containing TEXT (repeatable)\n"
    "  --ignore-files           answer every file start block with \"ignore\"\n"
    "  --block-text REGEX       replace IM texts matching REGEX by \"[blocked]\" (repeatable)\n"
    "  --replace-text REGEX=TEXT  replace matches in IM texts (repeatable; \\= for '=')\n"
    "output:\n"
    "  --json                   JSON lines on stdout instead of the readable report\n"
    "  --summary                only the summary of each file and of the run (connections\n"
    "                           keep no events; verdicts and delivery as always)\n"
    "  --write-streams DIR      delivered bytes per connection and side into DIR\n"
    "  --write-pcap FILE        delivered traffic as a capture\n"
    "  --check-transparent      compare delivered with captured bytes; exit 1 on a difference\n"
    "                           that no verdict or rule of the library explains\n"
    "  --stats                  throughput on stderr at the end\n"
    "  --no-progress            no progress line on stderr\n"
    "  --process-detecting-chunk  a different host, for experiments: the chunk a protocol\n"
    "                           was recognised on goes to ConnectionProcess, not forwarded\n"
    "  --stall-ms N             a call asleep longer waits for another connection (250)\n"
    "  --resegment SIZE|random[:SEED]  re-cut every TCP payload into pieces of SIZE bytes, or\n"
    "                           of random sizes (1 to 256; seed 1 by default), before replay\n"
    "exit status: 0 done, 1 not transparent, 2 unusable input or bad usage\n";

struct Options {
  HostOptions host;
  EngineSettings engine;
  bool json = false;
  bool summary = false;
  std::string streamsDir;
  std::string pcapOut;
  bool stats = false;
  bool progress = true;
  std::vector<std::string> files;
};

[[noreturn]] void UsageError(const std::string& text) {
  prtc::replay::UsageError("prtc-replay", kExitInput, text);
}

Options Parse(CommandLine& line) {
  Options o;
  o.engine.connection.checkTransparent = false;
  while (line.Next()) {
    const std::string arg = line.Arg();
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (ParseHostOption(line, &o.host, &o.engine.connection.info, &o.engine.policy)) {
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--summary") {
      o.summary = true;
      o.engine.connection.maxEvents = 0;
    } else if (arg == "--write-streams") {
      o.streamsDir = line.Value();
    } else if (arg == "--write-pcap") {
      o.pcapOut = line.Value();
    } else if (arg == "--check-transparent") {
      o.engine.connection.checkTransparent = true;
    } else if (arg == "--process-detecting-chunk") {
      o.engine.connection.machine.processDetectingChunk = true;
    } else if (arg == "--stats") {
      o.stats = true;
    } else if (arg == "--no-progress") {
      o.progress = false;
    } else if (arg == "--resegment") {
      if (!PayloadCutter::Parse(line.Value(), &o.engine.resegment)) {
        UsageError("--resegment wants a positive size, random or random:SEED");
      }
    } else if (arg == "--stall-ms") {
      o.engine.dispatch.stall = std::chrono::milliseconds(line.Number());
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      UsageError("unknown option " + arg);
    } else {
      o.files.push_back(arg);
    }
  }
  if (o.files.empty()) UsageError("no capture given");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line("prtc-replay", kExitInput, argc, argv);
  Options options = Parse(line);
  CheckPolicy(line, options.engine.policy);

  ProtocolLibrary library;
  std::vector<std::string> skipped;
  if (!LoadProtocols("prtc-replay", options.host, &library, &options.engine.protocols, &skipped)) {
    return kExitInput;
  }
  options.engine.dispatch.mayWait = ProtocolsThatMayWait(options.engine.protocols);

  std::vector<std::unique_ptr<SinkFactory>> sinkStore;
  std::vector<SinkFactory*> sinks;
  if (!options.streamsDir.empty()) {
    struct stat info {};
    if (stat(options.streamsDir.c_str(), &info) != 0 && mkdir(options.streamsDir.c_str(), 0777) != 0) {
      std::cerr << "prtc-replay: " << options.streamsDir << ": cannot create the directory\n";
      return kExitInput;
    }
    sinkStore.push_back(std::make_unique<StreamFileSinks>(options.streamsDir));
  }
  if (!options.pcapOut.empty()) {
    try {
      sinkStore.push_back(std::make_unique<PcapSinks>(options.pcapOut));
    } catch (const std::exception& e) {
      std::cerr << "prtc-replay: " << options.pcapOut << ": cannot write the capture: " << e.what() << "\n";
      return kExitInput;
    }
  }
  for (auto& sink : sinkStore) sinks.push_back(sink.get());

  std::unique_ptr<ReportSink> report;
  if (options.json) {
    report = std::make_unique<JsonReport>(std::cout);
  } else {
    report = std::make_unique<TextReport>(std::cout, !options.summary);
  }

  ReaderSettings reader;
  const bool showProgress = options.progress && isatty(STDERR_FILENO);
  if (showProgress) {
    reader.progress = [](const ReadProgress& p) {
      std::fprintf(stderr, "\r\033[K%s: %.1f", p.file.c_str(), static_cast<double>(p.bytesRead) / 1e6);
      if (p.fileSize > 0) std::fprintf(stderr, " of %.1f", static_cast<double>(p.fileSize) / 1e6);
      std::fprintf(stderr, " MB, %llu packets, %zu connections open", static_cast<unsigned long long>(p.packets),
                   p.openConnections);
      std::fflush(stderr);
    };
  }

  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  {
    Engine engine(options.engine, sinks, {report.get()});
    engine.Summary().skipped = skipped;
    for (const std::string& file : options.files) {
      const FileResult result = ReplayCaptureFile(file, engine, reader);
      if (showProgress) std::fprintf(stderr, "\r\033[K");
      if (!result.usable) {
        std::cerr << "prtc-replay: " << file << ": " << result.error << "\n";
        status = kExitInput;
      } else if (result.tcpPackets == 0) {
        std::cerr << "prtc-replay: " << file << ": no TCP traffic (" << result.packets << " packets)\n";
      }
    }
    const RunSummary summary = engine.Finish();
    if (summary.transparencyFailures > 0 && status == 0) status = kExitTransparency;
    if (options.stats) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const double mb = static_cast<double>(summary.payloadBytes) / 1e6;
      std::fprintf(stderr, "replayed %.1f MB of TCP payload in %.2f s: %.1f MB/s (%zu protocols)\n", mb,
                   seconds, seconds > 0 ? mb / seconds : 0.0, options.engine.protocols.size());
    }
  }
  return status;
}
