// prtc-replay: reads packet captures and drives the protocol library through its exported entry
// points as the traffic monitor would. The README ("Replaying captures") describes it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "engine.h"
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
    "  --write-streams DIR      delivered bytes per connection and side into DIR\n"
    "  --write-pcap FILE        delivered traffic as a capture\n"
    "  --check-transparent      compare delivered with captured bytes; exit 1 on a difference\n"
    "                           that no verdict or rule of the library explains\n"
    "  --stats                  throughput on stderr at the end\n"
    "  --no-progress            no progress line on stderr\n"
    "  --process-detecting-chunk  a different host, for experiments: the chunk a protocol\n"
    "                           was recognised on goes to ConnectionProcess, not forwarded\n"
    "  --stall-ms N             a call running longer waits for another connection (250)\n"
    "exit status: 0 done, 1 not transparent, 2 unusable input or bad usage\n";

struct Options {
  std::string library;
  std::vector<std::string> protocols = DefaultProtocolOrder();
  EngineSettings engine;
  bool json = false;
  std::string streamsDir;
  std::string pcapOut;
  bool stats = false;
  bool progress = true;
  std::vector<std::string> files;
};

[[noreturn]] void UsageError(const std::string& text) {
  std::cerr << "prtc-replay: " << text << "\n" << "try 'prtc-replay --help'\n";
  std::exit(kExitInput);
}

uint32_t Number(const std::string& option, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull) {
    UsageError(option + " needs a number, not '" + value + "'");
  }
  return static_cast<uint32_t>(n);
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  o.engine.connection.checkTransparent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--library") {
      o.library = value();
    } else if (arg == "--protocols") {
      const std::string list = value();
      o.protocols = list == "none" ? std::vector<std::string>{} : SplitList(list);
      for (const std::string& name : o.protocols) {
        if (ProtocolIdForName(name) < 0) UsageError("unknown protocol '" + name + "'");
      }
    } else if (arg == "--pid") {
      o.engine.connection.info.processId = Number(arg, value());
    } else if (arg == "--caching-time") {
      o.engine.connection.info.cachingTimeLimit = Number(arg, value());
    } else if (arg == "--caching-size") {
      o.engine.connection.info.cachingSizeLimit = Number(arg, value());
    } else if (arg == "--external-address") {
      o.engine.connection.info.externalAddress = value();
    } else if (arg == "--block-url") {
      o.engine.policy.blockUrls.push_back(value());
    } else if (arg == "--block-file-content") {
      o.engine.policy.blockFileContents.push_back(value());
    } else if (arg == "--ignore-files") {
      o.engine.policy.ignoreFiles = true;
    } else if (arg == "--block-text") {
      o.engine.policy.blockTexts.push_back(value());
    } else if (arg == "--replace-text") {
      std::pair<std::string, std::string> rule;
      const std::string text = value();
      if (!ParseReplaceRule(text, &rule)) UsageError("--replace-text needs REGEX=TEXT, not '" + text + "'");
      o.engine.policy.replaceTexts.push_back(rule);
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--write-streams") {
      o.streamsDir = value();
    } else if (arg == "--write-pcap") {
      o.pcapOut = value();
    } else if (arg == "--check-transparent") {
      o.engine.connection.checkTransparent = true;
    } else if (arg == "--process-detecting-chunk") {
      o.engine.connection.processDetectingChunk = true;
    } else if (arg == "--stats") {
      o.stats = true;
    } else if (arg == "--no-progress") {
      o.progress = false;
    } else if (arg == "--stall-ms") {
      o.engine.dispatch.stall = std::chrono::milliseconds(Number(arg, value()));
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
  Options options = Parse(argc, argv);

  // Policy expressions are checked before anything is loaded.
  try {
    ReplayPolicy check(options.engine.policy);
  } catch (const std::regex_error& e) {
    UsageError(std::string("bad regular expression: ") + e.what());
  }

  ProtocolLibrary library;
  std::vector<std::string> skipped;
  if (!options.protocols.empty()) {
    const std::string path = options.library.empty() ? DefaultLibraryPath() : options.library;
    std::string error;
    if (!library.Open(path, &error)) {
      std::cerr << "prtc-replay: " << path << ": cannot load the library: " << error << "\n";
      return kExitInput;
    }
    options.engine.protocols = library.Resolve(options.protocols, &skipped);
  }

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
    report = std::make_unique<TextReport>(std::cout);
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
