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

}  // namespace
}  // namespace prtc::icq
