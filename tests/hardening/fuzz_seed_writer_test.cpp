// Writes the hardening sessions as fuzz inputs (a set-up byte of 0, then the chunk script of
// fuzz/common/chunk_script.h) into $PRTC_TEST_CORPUS_DIR/<target>/, where scripts/fuzz-all
// finds them (build/test-corpus by default). Skipped when the variable is not set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/hardening/session_driver.h"

namespace prtc::hardening {
namespace {

std::string ChunkScript(const std::vector<Chunk>& chunks) {
  std::string out(1, '\0');  // set-up: chunks recognised by themselves, no rewriting
  for (const Chunk& chunk : chunks) {
    for (size_t at = 0; at < chunk.bytes.size();) {
      const size_t n = std::min<size_t>(chunk.bytes.size() - at, 128 + 0xFFFF);
      const char side = chunk.direction == 2 ? char(0x80) : char(0);
      if (n <= 127) {
        out += char(side | char(n - 1));
      } else {
        out += char(side | 127);
        out += char((n - 128) & 0xFF);
        out += char((n - 128) >> 8);
      }
      out.append(chunk.bytes, at, n);
      at += n;
    }
  }
  return out;
}

TEST(FuzzSeeds, SessionsAsChunkScripts) {
  const char* dir = std::getenv("PRTC_TEST_CORPUS_DIR");
  if (dir == nullptr || *dir == 0) GTEST_SKIP() << "PRTC_TEST_CORPUS_DIR is not set";
  const std::map<std::string, std::string> targets = {
      {"icq", "icq"}, {"jbr", "jabber"}, {"mmp", "mmp"}, {"yho", "yahoo"}, {"ftp", "ftp_control"}};
  std::vector<Session> sessions = AllSessions();
  sessions.push_back(FtpControlSession());
  size_t written = 0;
  for (const Session& s : sessions) {
    // The compressed session's chunks are the peers' deflated bytes: the jabber target checks
    // plain transparency without its compression bit, so it gets the plain sessions only.
    if (s.ftp || !s.replacements.empty() || s.compressedFrom != 0) continue;
    const std::filesystem::path path = std::filesystem::path(dir) / targets.at(s.api.name);
    std::filesystem::create_directories(path);
    std::ofstream(path / ("session_" + s.name), std::ios::binary) << ChunkScript(s.chunks);
    ++written;
  }
  EXPECT_GT(written, 0u);
}

}  // namespace
}  // namespace prtc::hardening
