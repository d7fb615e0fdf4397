// The real library on real and bundled captures, and the command-line tool's exit statuses.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "protocol_table.h"
#include "replay_test_support.h"
#include "tests/support/strict_xml.h"

namespace prtc::replay::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Captures(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".pcap" || ext == ".pcapng") out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RealLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(m_library.Open(PRTC_LIBRARY_PATH, &error)) << error;
    m_protocols = m_library.Resolve(DefaultProtocolOrder(), nullptr);
  }

  // Replays with the default policy; every connection no protocol recognised must pass through
  // byte for byte, and the library must keep to the callback contract.
  void ReplayTransparent(const std::string& path) {
    Collector collector;
    Engine engine(SettingsWith(m_protocols), {}, {&collector});
    const FileResult result = ReplayCaptureFile(path, engine);
    engine.Finish();
    EXPECT_TRUE(result.usable) << path << ": " << result.error;
    EXPECT_GT(collector.records.size(), 0u) << path;
    for (const ConnectionRecord& record : collector.records) {
      const std::string where = path + " connection " + std::to_string(record.meta.id);
      for (const ViolationEvent& v : EventsOf<ViolationEvent>(record)) ADD_FAILURE() << where << ": " << v.text;
      for (const TransparencyEvent& t : EventsOf<TransparencyEvent>(record)) {
        if (record.summary.protocol.empty()) {
          EXPECT_TRUE(t.identical) << where << " to " << SideName(t.side) << ": " << t.reason;
        } else {
          EXPECT_TRUE(t.identical || t.explained) << where << " (" << record.summary.protocol
                                                  << ") to " << SideName(t.side) << ": " << t.reason;
        }
      }
    }
  }

  ProtocolLibrary m_library;
  std::vector<host::ProtocolApi> m_protocols;
};

TEST_F(RealLibrary, SharedCapturesReplayTransparently) {
  const auto captures = Captures(fs::path(PRTC_SHARED_DIR) / "captures");
  if (captures.empty()) GTEST_SKIP() << "no captures in " << PRTC_SHARED_DIR;
  for (const std::string& path : captures) ReplayTransparent(path);
}

TEST_F(RealLibrary, EveryDataConnectionOfEarlyCompletedTransfersIsBound) {
  // Each transfer-complete reply comes before its data connection's close, and the next PASV,
  // its reply and the next data connection follow at once: the control connection's call waits
  // for the data connection, and the next data connection must find the next prediction.
  Collector collector;
  Engine engine(SettingsWith(m_protocols), {}, {&collector});
  ReplayCaptureFile(std::string(PRTC_SOURCE_DIR) + "/samples/ftp-early-226.pcap", engine);
  engine.Finish();
  std::vector<std::string> files;
  for (const ConnectionRecord& record : collector.records) {
    if (record.meta.server.port == 21) continue;
    EXPECT_EQ(record.summary.protocol, "ftp") << record.meta.server.port;
    for (const FtpEvent& e : EventsOf<FtpEvent>(record)) {
      if (e.request.urlCheck == 0 && e.request.blockKind == prtc_bkStart) files.push_back(e.request.url);
    }
  }
  EXPECT_EQ(files, (std::vector<std::string>{"10.0.0.2/file-1.bin", "10.0.0.2/file-2.bin",
                                             "10.0.0.2/file-3.bin", "10.0.0.2/file-4.bin",
                                             "10.0.0.2/file-5.bin"}));
}

TEST_F(RealLibrary, DirectoryWalkAfterAClientHoleKeepsEachCwdWithItsReply) {
  // A client command is missing from the capture; the server's replies acknowledge it, so the
  // client's later commands go on in step with the replies and every RETR is in its directory.
  Collector collector;
  Engine engine(SettingsWith(m_protocols), {}, {&collector});
  ReplayCaptureFile(std::string(PRTC_SOURCE_DIR) + "/samples/ftp-hole-cwd.pcap", engine);
  engine.Finish();
  std::vector<std::string> urls;
  for (const ConnectionRecord& record : collector.records) {
    if (record.meta.server.port != 21) continue;
    for (const FtpEvent& e : EventsOf<FtpEvent>(record)) {
      if (e.request.urlCheck == 1 && e.request.url.find("file-") != std::string::npos) {
        urls.push_back(e.request.url);
      }
    }
  }
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "10.0.0.2/pub/dir1/file-1.txt", "10.0.0.2/pub/dir2/file-2.txt",
                      "10.0.0.2/pub/dir3/file-3.txt", "10.0.0.2/pub/dir4/file-4.txt"}));
  // The third file misses 500 bytes in the capture: its blocks from the hole on say so.
  std::vector<std::pair<uint32_t, uint64_t>> third;  // offset, missing before
  for (const ConnectionRecord& record : collector.records) {
    for (const FtpEvent& e : EventsOf<FtpEvent>(record)) {
      if (e.request.urlCheck != 1 && e.request.url.find("file-3") != std::string::npos &&
          e.request.blockKind != prtc_bkStart) {
        third.emplace_back(e.request.fileOffset, e.missingBefore);
      } else {
        EXPECT_EQ(e.missingBefore, 0u) << e.request.url;
      }
    }
  }
  EXPECT_EQ(third, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 0}, {1500, 500}, {2500, 500}}));
}

TEST_F(RealLibrary, DeflatedContentIsInflatedForTheRulesAndBothSizesAreReported) {
  // A MODE Z download: the library flags its content blocks as deflated; the host inflates them,
  // so a phrase of the file's text is found although the compressed bytes do not contain it.
  Collector collector;
  EngineSettings settings = SettingsWith(m_protocols);
  settings.policy.blockFileContents.push_back("secret phrase");
  Engine engine(settings, {}, {&collector});
  ReplayCaptureFile(std::string(PRTC_SOURCE_DIR) + "/samples/ftp-mode-z.pcap", engine);
  engine.Finish();
  uint64_t compressed = 0;
  uint64_t inflated = 0;
  int32_t verdict = 0;
  for (const ConnectionRecord& record : collector.records) {
    for (const FtpEvent& e : EventsOf<FtpEvent>(record)) {
      if (e.request.urlCheck == 1 || !e.request.hasContent) continue;
      EXPECT_NE(e.request.deflateMode, 0u);
      EXPECT_FALSE(e.inflateFailed);
      compressed += e.contentSize;
      inflated += e.inflatedSize;
      verdict = std::max(verdict, e.verdict);
    }
  }
  EXPECT_EQ(inflated, 20000u);
  EXPECT_GT(compressed, 0u);
  EXPECT_LT(compressed, inflated);
  EXPECT_EQ(verdict, 1);
}

TEST_F(RealLibrary, BundledSamplesReplayTransparently) {
  const auto samples = Captures(fs::path(PRTC_SOURCE_DIR) / "samples");
  ASSERT_FALSE(samples.empty());
  for (const std::string& path : samples) ReplayTransparent(path);
}

// ---------------------------------------------------------------------------------------------
// The tool.

struct ToolRun {
  int status = -1;
  std::string out;
};

ToolRun RunTool(const std::string& arguments) {
  ToolRun run;
  const std::string command = std::string(PRTC_REPLAY_PATH) + " --library " + PRTC_LIBRARY_PATH +
                              " --no-progress " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ReplayTool, ExitStatusTellsUnusableInputFromSuccess) {
  const std::string sample = std::string(PRTC_SOURCE_DIR) + "/samples/ftp-pasv-epsv.pcap";
  const ToolRun ok = RunTool("--json --check-transparent " + sample);
  EXPECT_EQ(ok.status, 0);
  EXPECT_NE(ok.out.find("{\"event\":\"summary\""), std::string::npos);

  EXPECT_EQ(RunTool(TempPath("does-not-exist.pcap")).status, 2);
  EXPECT_EQ(RunTool("--no-such-option " + sample).status, 2);
  EXPECT_EQ(RunTool("--block-text '(' " + sample).status, 2);
  EXPECT_EQ(RunTool("--library " + TempPath("no-such-library.so") + " " + sample).status, 2);

  // A good file and a truncated one: the good one is still reported, the status is 2.
  const std::string truncated = TempPath("tool-truncated.pcap");
  fs::copy_file(sample, truncated, fs::copy_options::overwrite_existing);
  fs::resize_file(truncated, fs::file_size(truncated) - 30);
  const ToolRun bad = RunTool(sample + " " + truncated);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("connection 1:"), std::string::npos);
}

TEST(ReplayTool, WrittenCaptureReplaysToTheWrittenStreams) {
  // What --write-pcap writes is a capture of the delivered traffic: replayed by the host alone
  // it delivers exactly what --write-streams wrote.
  const std::string sample = std::string(PRTC_SOURCE_DIR) + "/samples/ftp-pasv-epsv.pcap";
  const std::string pcap = TempPath("delivered.pcap");
  const std::string first = TempPath("streams-first");
  const std::string second = TempPath("streams-second");
  ASSERT_EQ(RunTool("--block-url '*/private/*' --write-pcap " + pcap + " --write-streams " + first +
                    " " + sample)
                .status,
            0);
  ASSERT_EQ(RunTool("--protocols none --write-streams " + second + " " + pcap).status, 0);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(first)) {
    const fs::path other = fs::path(second) / entry.path().filename();
    ASSERT_TRUE(fs::exists(other)) << other;
    std::ifstream a(entry.path(), std::ios::binary);
    std::ifstream b(other, std::ios::binary);
    const std::string bytesA((std::istreambuf_iterator<char>(a)), {});
    const std::string bytesB((std::istreambuf_iterator<char>(b)), {});
    EXPECT_EQ(bytesA, bytesB) << entry.path().filename();
    ++files;
  }
  EXPECT_EQ(files, 8u);  // four connections, two sides each
  fs::remove_all(first);
  fs::remove_all(second);
}

TEST(ReplayTool, OutputIsTheSameOnEveryRun) {
  // Calls that wait for another connection must not make the result depend on thread timing.
  std::string files;
  for (const fs::path& dir : {fs::path(PRTC_SHARED_DIR) / "captures", fs::path(PRTC_SOURCE_DIR) / "samples"}) {
    for (const std::string& path : Captures(dir)) files += " " + path;
  }
  const ToolRun first = RunTool("--json" + files);
  ASSERT_FALSE(first.out.empty());
  for (int run = 2; run <= 3; ++run) {
    const std::string again = RunTool("--json" + files).out;
    if (again == first.out) continue;
    size_t at = 0;
    while (at < again.size() && at < first.out.size() && again[at] == first.out[at]) ++at;
    const size_t line = first.out.rfind('\n', at) + 1;
    ADD_FAILURE() << "run " << run << " differs from run 1 at byte " << at << ":\n"
                  << first.out.substr(line, first.out.find('\n', at) - line) << "\n"
                  << again.substr(line, again.find('\n', at) - line);
  }
}

TEST(ReplayTool, ReadsPcapng) {
  const std::string sample = std::string(PRTC_SOURCE_DIR) + "/samples/ftp-pasv-epsv.pcap";
  const std::string pcapng = TempPath("sample.pcapng");
  if (std::system(("editcap -F pcapng " + sample + " " + pcapng + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "editcap (Wireshark) is not installed";
  }
  const ToolRun a = RunTool(sample);
  const ToolRun b = RunTool(pcapng);
  EXPECT_EQ(b.status, 0);
  // Same report but for the file name.
  auto strip = [](std::string text, const std::string& name) {
    for (size_t at; (at = text.find(name)) != std::string::npos;) text.erase(at, name.size());
    return text;
  };
  EXPECT_EQ(strip(a.out, sample), strip(b.out, pcapng));
}

TEST(ReplayTool, HostAloneForwardsEverything) {
  const std::string sample = std::string(PRTC_SOURCE_DIR) + "/samples/ftp-pasv-epsv.pcap";
  const ToolRun run = RunTool("--protocols none --check-transparent " + sample);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("recognised:"), std::string::npos);
  EXPECT_NE(run.out.find("4 connections, 0 recognised"), std::string::npos) << run.out;
}

TEST(ReplayTool, JabberReplacementWithMarkupCharactersStaysWellFormed) {
  // The disco identity "Chatrooms" of two streams gets a name holding "&", "<", ">" and a quote:
  // each delivered stanza that carries it is well-formed and names it as the host wrote it.
  const std::string capture = std::string(PRTC_SHARED_DIR) + "/captures/jabber-streams.pcap";
  if (!fs::exists(capture)) GTEST_SKIP() << "no " << capture;
  const std::string replacement = "Chat & <rooms> 'q'";
  const std::string streams = TempPath("jabber-markup-streams");
  ASSERT_EQ(RunTool("--replace-text \"Chatrooms=" + replacement + "\" --write-streams " + streams + " " +
                    capture)
                .status,
            0);
  size_t stanzas = 0;
  for (const auto& entry : fs::directory_iterator(streams)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (size_t at = bytes.find("Chat &amp;"); at != std::string::npos; at = bytes.find("Chat &amp;", at + 1)) {
      const size_t start = bytes.rfind("<iq ", at);
      const size_t end = bytes.find("</iq>", at);
      ASSERT_TRUE(start != std::string::npos && end != std::string::npos) << entry.path();
      std::vector<prtc::test::StrictElement> elements;
      std::string error;
      prtc::test::StrictXmlReader reader;
      ASSERT_TRUE(reader.Read(bytes.substr(start, end + 5 - start), elements, error)) << error;
      ASSERT_EQ(elements.size(), 1u);
      const prtc::test::StrictElement* identity = elements[0].Find("identity");
      ASSERT_NE(identity, nullptr);
      ASSERT_NE(identity->Attribute("name"), nullptr);
      EXPECT_EQ(*identity->Attribute("name"), replacement);
      ++stanzas;
    }
  }
  EXPECT_EQ(stanzas, 2u);
  fs::remove_all(streams);
}

}  // namespace
}  // namespace prtc::replay::test
