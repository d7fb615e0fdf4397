// The framing state of a held ICQ unit: what a cut unit needs before it is classified again,
// and the head search that resumes over the new bytes only.
#include "icq/held_unit.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/icq/icq_frames.h"

namespace prtc::icq {
namespace {

using namespace test;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(IcqHeldUnit, CutUnitsWaitForTheLengthTheyAnnounce) {
  const std::string flap = Flap(2, std::string(300, 'x'));
  const std::string odc2 = "ODC2" + Be16(76) + std::string(22, '\0') + Be32(100) + std::string(44, '\0');
  const std::string post = "POST /data?sid=abc HTTP/1.1\r\nHost: h\r\nContent-Length: 500\r\n\r\nbody";
  struct Case {
    const char* what;
    std::string bytes;
    bool server;
    uint32_t needed;
  } cases[] = {
      {"FLAP header cut", flap.substr(0, 3), false, 6},
      {"FLAP body cut", flap.substr(0, 100), false, uint32_t(flap.size())},
      {"ODC2 before its payload length", odc2.substr(0, 10), false, 32},
      {"ODC2 payload cut", odc2.substr(0, 40), false, 176},
      {"HTTP body cut", post, false, uint32_t(post.size() - 4 + 500)},
      {"short HTTP start", "POS", false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HeldUnit unit = NoteCutUnit(Bytes(c.bytes), uint32_t(c.bytes.size()), c.server);
    EXPECT_EQ(unit.needed, c.needed);
    EXPECT_TRUE(unit.terminator.empty());
  }
}

TEST(IcqHeldUnit, HeadSearchResumesOverTheNewBytes) {
  std::string head = "POST /data?sid=abc HTTP/1.1\r\nHost: h\r\nX-Long: ";
  HeldUnit unit = NoteCutUnit(Bytes(head), uint32_t(head.size()), false);
  EXPECT_EQ(unit.terminator, "\r\n\r\n");
  EXPECT_EQ(unit.scanned, head.size());
  // The head's end may straddle what was searched and what came since.
  for (const char* piece : {"aaaa", "\r", "\n", "\r"}) {
    head += piece;
    EXPECT_FALSE(ReadyAgain(unit, Bytes(head), uint32_t(head.size()))) << piece;
    EXPECT_EQ(unit.scanned, head.size());
  }
  head += "\n";
  EXPECT_TRUE(ReadyAgain(unit, Bytes(head), uint32_t(head.size())));

  // A first line still arriving waits for its own end first.
  std::string line = "GET /monitor?sid=abcdefgh";
  unit = NoteCutUnit(Bytes(line), uint32_t(line.size()), false);
  EXPECT_EQ(unit.terminator, "\r\n");
  line += "\r";
  EXPECT_FALSE(ReadyAgain(unit, Bytes(line), uint32_t(line.size())));
  line += "\n";
  EXPECT_TRUE(ReadyAgain(unit, Bytes(line), uint32_t(line.size())));
}

TEST(IcqHeldUnit, ChunkWalkResumesAndAgreesWithTheParser) {
  // Held from the first prefix that is incomplete, a chunked response is ready again exactly
  // when the parser finds it complete, however it grows.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: aim/http\r\nTransfer-Encoding: chunked\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    bool completes;
  } cases[] = {
      {"chunks and the last one", head + "\r\n5\r\nhello\r\n00A\r\n0123456789\r\n0\r\n\r\nnext", true},
      {"upper and lower hex, long size line", head + "\r\n0000000001f\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n",
       true},
      {"bounded by a Content-Length", head + "Content-Length: 12\r\n\r\n5\r\nhello\r\n" + std::string(40, 'z'),
       false},
      {"a chunk larger than anything held", head + "\r\nfffffffffff\r\n" + std::string(50, 'q'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t* bytes = Bytes(c.bytes);
    const uint32_t headEnd = uint32_t(c.bytes.find("\r\n\r\n") + 4);
    HeldUnit unit = NoteCutUnit(bytes, headEnd, true);
    EXPECT_TRUE(unit.chunked);
    bool ready = false;
    for (uint32_t size = headEnd + 1; size <= c.bytes.size() && !ready; ++size) {
      HttpMessage message;
      const bool complete = message.Parse(bytes, size, true, false, kAcceptCompleteOnly) == kHttpComplete;
      ready = ReadyAgain(unit, bytes, size);
      ASSERT_EQ(ready, complete) << size;
    }
    EXPECT_EQ(ready, c.completes);
  }
  // A head without body bytes is no message yet.
  HttpMessage bare;
  EXPECT_EQ(bare.Parse(Bytes(head + "\r\n"), uint32_t(head.size() + 2), true, false, kAcceptCompleteOnly),
            kHttpIncomplete);
}

}  // namespace
}  // namespace prtc::icq
