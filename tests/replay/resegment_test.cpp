// The analysis does not depend on how the peers' bytes were cut into segments: every shared
// capture and every bundled sample, re-cut into pieces of 1, 7 and 100 bytes and at random,
// gives the host the same URL checks, the same file bytes per URL and the same IM texts with
// their senders and recipients, each as many times as the capture as it was recorded.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload_cutter.h"
#include "protocol_table.h"
#include "replay_test_support.h"

namespace prtc::replay::test {
namespace {

namespace fs = std::filesystem;

struct Analysis {
  std::multiset<std::string> urlChecks;
  std::multiset<std::string> fileStarts;
  std::map<std::string, std::string> files;  // URL: the bytes analysed, at their offsets
  std::multiset<std::string> texts;          // direction, sender, recipient, field and text
};

Analysis Analyse(const std::vector<ConnectionRecord>& records) {
  Analysis out;
  for (const ConnectionRecord& record : records) {
    for (const FtpEvent& e : EventsOf<FtpEvent>(record)) {
      const host::FtpRequest& r = e.request;
      if (r.urlCheck == 1) {
        out.urlChecks.insert(r.url);
      } else if (r.blockKind == prtc_bkStart) {
        out.fileStarts.insert(r.url);
      } else if (!r.content.empty()) {
        std::string& file = out.files[r.url];
        if (file.size() < r.fileOffset + r.content.size()) file.resize(r.fileOffset + r.content.size());
        std::copy(r.content.begin(), r.content.end(), file.begin() + r.fileOffset);
      }
    }
    for (const ImEvent& e : EventsOf<ImEvent>(record)) {
      for (const host::ImField& field : e.request.fields) {
        out.texts.insert(std::to_string(e.direction) + " " + e.request.sender.text + " -> " +
                         e.request.recipient.text + " " + field.name + ": " + field.text);
      }
    }
  }
  return out;
}

template <class Set>
std::string Difference(const Set& expected, const Set& actual) {
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                      std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  std::string out;
  for (size_t i = 0; i < missing.size() && i < 3; ++i) out += "\n  missing: " + missing[i].substr(0, 120);
  for (size_t i = 0; i < extra.size() && i < 3; ++i) out += "\n  extra:   " + extra[i].substr(0, 120);
  if (missing.size() + extra.size() > 6) {
    out += "\n  (" + std::to_string(missing.size()) + " missing, " + std::to_string(extra.size()) +
           " extra in all)";
  }
  return out;
}

struct CutCase {
  std::string capture;  // path
  std::string cut;      // --resegment argument
};

std::vector<CutCase> Cases() {
  std::vector<std::string> captures;
  for (const fs::path& dir : {fs::path(PRTC_SHARED_DIR) / "captures", fs::path(PRTC_SOURCE_DIR) / "samples"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".pcap" || ext == ".pcapng") captures.push_back(entry.path().string());
    }
  }
  std::sort(captures.begin(), captures.end());
  std::vector<CutCase> out;
  for (const std::string& capture : captures) {
    for (const char* cut : {"1", "7", "100", "random:1", "random:2"}) {
      out.push_back(CutCase{capture, cut});
    }
  }
  return out;
}

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << fs::path(c.capture).filename().string() << " cut " << c.cut;
}

std::string CaseName(const testing::TestParamInfo<CutCase>& info) {
  std::string name = fs::path(info.param.capture).stem().string() + "_" + info.param.cut;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class Resegmented : public testing::TestWithParam<CutCase> {
 protected:
  Analysis Replay(const std::string& cut) {
    ProtocolLibrary library;
    std::string error;
    EXPECT_TRUE(library.Open(PRTC_LIBRARY_PATH, &error)) << error;
    EngineSettings settings = SettingsWith(library.Resolve(DefaultProtocolOrder(), nullptr));
    settings.connection.checkTransparent = false;
    settings.connection.keepFileContent = true;
    // A file cut into single bytes reaches the host in as many blocks.
    settings.connection.maxEvents = 4'000'000;
    if (!cut.empty()) {
      EXPECT_TRUE(PayloadCutter::Parse(cut, &settings.resegment)) << cut;
    }
    Collector collector;
    {
      Engine engine(settings, {}, {&collector});
      const FileResult result = ReplayCaptureFile(GetParam().capture, engine);
      engine.Finish();
      EXPECT_TRUE(result.usable) << result.error;
    }
    return Analyse(collector.records);
  }
};

TEST_P(Resegmented, GivesTheAnalysisOfTheCaptureAsRecorded) {
  const Analysis recorded = Replay("");
  const Analysis cut = Replay(GetParam().cut);
  EXPECT_EQ(cut.urlChecks, recorded.urlChecks) << Difference(recorded.urlChecks, cut.urlChecks);
  EXPECT_EQ(cut.fileStarts, recorded.fileStarts) << Difference(recorded.fileStarts, cut.fileStarts);
  EXPECT_EQ(cut.texts, recorded.texts) << Difference(recorded.texts, cut.texts);
  for (const auto& [url, bytes] : recorded.files) {
    const auto it = cut.files.find(url);
    EXPECT_TRUE(it != cut.files.end() && it->second == bytes) << "file bytes of " << url;
  }
  EXPECT_EQ(cut.files.size(), recorded.files.size());
}

INSTANTIATE_TEST_SUITE_P(Captures, Resegmented, testing::ValuesIn(Cases()), CaseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Resegmented);

}  // namespace
}  // namespace prtc::replay::test
