// prtc-samplegen: writes the bundled sample captures, or a large capture for the benchmark.
//   prtc-samplegen [DIR]                 every sample into DIR (default: samples)
//   prtc-samplegen --bench FILE [MB]     a benchmark capture of at least MB megabytes (100)
//   prtc-samplegen --bench-ftp FILE [MB] an FTP capture of at least MB megabytes (100)
//   prtc-samplegen --bench-im FILE [MB]  an IM capture of at least MB megabytes (100)
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "capture_builder.h"
#include "dialogues.h"

namespace {

using namespace prtc::samplegen;

struct Sample {
  const char* file;
  void (*write)(CaptureBuilder&);
};

// One entry per dialogue; add a protocol's dialogue here when it lands.
constexpr Sample kSamples[] = {
    {"ftp-pasv-epsv.pcap", &WriteFtpDialogue},
    {"ftp-early-226.pcap", &WriteFtpEarlyCompleteDialogue},
    {"ftp-hole-cwd.pcap", &WriteFtpHoleDialogue},
    {"ftp-mode-z.pcap", &WriteFtpModeZDialogue},
    {"icq-chat.pcap", &WriteIcqDialogue},
    {"icq-http.pcap", &WriteIcqHttpDialogue},
    {"icq-webapi.pcap", &WriteIcqWebApiDialogue},
    {"jabber-chat.pcap", &WriteJabberDialogue},
    {"mmp-chat.pcap", &WriteMmpDialogue},
    {"yahoo-chat.pcap", &WriteYahooDialogue},
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string first = argc > 1 ? argv[1] : "samples";
    if (first == "--bench" || first == "--bench-ftp" || first == "--bench-im") {
      if (argc < 3) {
        std::cerr << "usage: prtc-samplegen " << first << " FILE [MB]\n";
        return 2;
      }
      const uint64_t megabytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
      CaptureBuilder out(argv[2]);
      if (first == "--bench") WriteBenchmarkCapture(out, megabytes);
      if (first == "--bench-ftp") WriteFtpBenchmarkCapture(out, megabytes);
      if (first == "--bench-im") WriteImBenchmarkCapture(out, megabytes);
      return 0;
    }
    for (const Sample& sample : kSamples) {
      const std::string path = first + "/" + sample.file;
      CaptureBuilder out(path);
      sample.write(out);
      std::cout << "wrote " << path << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "prtc-samplegen: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
