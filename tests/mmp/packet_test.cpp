#include "mmp/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "mmp/mmp_connection.h"
#include "tests/mmp/mmp_packets.h"
#include "tests/support/im_session.h"

namespace prtc::mmp {
namespace {

using namespace test;

PacketCheck Check(const std::string& bytes, bool processing = false) {
  return CheckMmpPacket(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()),
                        nullptr, processing);
}

TEST(MmpPacket, LengthRulesByServiceCode) {
  struct Case {
    const char* what;
    std::string bytes;
    PacketCheck detection;
    PacketCheck processing;
  };
  const std::vector<Case> cases = {
      {"hello with an empty body", Hello(), PacketCheck::kComplete, PacketCheck::kComplete},
      {"empty rule with a body", Packet(0x1001, "x"), PacketCheck::kMalformed, PacketCheck::kMalformed},
      {"exact 4 holds", Packet(0x1002, U32(1)), PacketCheck::kComplete, PacketCheck::kComplete},
      {"exact 4 with 5", Packet(0x1002, "12345"), PacketCheck::kMalformed, PacketCheck::kMalformed},
      {"exact 8 with 4", Packet(0x101A, U32(1)), PacketCheck::kMalformed, PacketCheck::kMalformed},
      {"below the minimum, all there", Packet(0x1008, std::string(10, 'x')), PacketCheck::kIncomplete,
       PacketCheck::kMalformed},
      {"below the minimum, body still coming", Header(0x1008, 10), PacketCheck::kIncomplete,
       PacketCheck::kIncomplete},
      {"at the minimum", Packet(0x1008, std::string(14, 'x')), PacketCheck::kComplete,
       PacketCheck::kComplete},
      {"non-empty rule with 0", Packet(0x1015, ""), PacketCheck::kMalformed, PacketCheck::kMalformed},
      {"last code of the range", Packet(0x1FFF, "anything"), PacketCheck::kComplete,
       PacketCheck::kComplete},
      {"code above the range", Packet(0x2000, ""), PacketCheck::kMalformed, PacketCheck::kMalformed},
      {"code below the range", Packet(0x1000, ""), PacketCheck::kMalformed, PacketCheck::kMalformed},
      {"body still coming", Header(0x1FFF, 100) + "abc", PacketCheck::kIncomplete,
       PacketCheck::kIncomplete},
      {"length at the top of the range", Header(0x1FFF, 0xFFFFFFD3u), PacketCheck::kMalformed,
       PacketCheck::kMalformed},
      {"length just below it", Header(0x1FFF, 0xFFFFFFD2u), PacketCheck::kIncomplete,
       PacketCheck::kIncomplete},
      {"wrong magic", "\xEF\xBE\xAD\xDF" + Hello().substr(4), PacketCheck::kMalformed,
       PacketCheck::kMalformed},
      {"large contact list with zero sender and zero words", Header(0x1037, 6000) + U32(0) + U32(0),
       PacketCheck::kIncomplete, PacketCheck::kIncomplete},
      {"large contact list from a sender address", Header(0x1037, 6000, 5),
       PacketCheck::kMalformed, PacketCheck::kMalformed},
      {"large contact list whose second word is not 0", Header(0x1037, 6000) + U32(0) + U32(3),
       PacketCheck::kMalformed, PacketCheck::kMalformed},
      {"contact list of 5120 bytes is not checked", Header(0x1037, 5120, 5) + U32(9),
       PacketCheck::kIncomplete, PacketCheck::kIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Check(c.bytes), c.detection);
    EXPECT_EQ(Check(c.bytes, true), c.processing);
  }
}

TEST(MmpPacket, HeaderCutShortIsIncompleteOnlyWhenItAgreesWithTheMagic) {
  const std::string hello = Hello();
  for (size_t n = 1; n < kHeaderSize; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Check(hello.substr(0, n)), PacketCheck::kIncomplete);
    EXPECT_EQ(Check(hello.substr(0, n), true), PacketCheck::kIncomplete);
  }
  EXPECT_EQ(Check(std::string("\xEF\xBE\x01", 3)), PacketCheck::kMalformed);
  EXPECT_EQ(Check("GET / HTTP/1.1\r\n"), PacketCheck::kMalformed);
  EXPECT_EQ(CheckMmpPacket(nullptr, 0, nullptr), PacketCheck::kMalformed);
}

TEST(MmpPacket, CompletePacketYieldsHeaderAndBody) {
  const std::string bytes = Packet(0x1008, std::string(20, 'b'), 0x0100007F, 2041) + "next";
  PacketView view;
  ASSERT_EQ(CheckMmpPacket(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), &view),
            PacketCheck::kComplete);
  EXPECT_EQ(view.header.service, 0x1008u);
  EXPECT_EQ(view.header.bodyLength, 20u);
  EXPECT_EQ(view.header.senderAddress, 0x0100007Fu);
  EXPECT_EQ(view.header.senderPort, 2041u);
  EXPECT_EQ(view.body - view.start, ptrdiff_t(kHeaderSize));
}

// Detection through the exported entry points.
class MmpDetection : public prtc::test::ImDetection<MmpProtocollerContext> {
 protected:
  MmpDetection() : ImDetection(PRTC_HOST_API(mmp, prtc_piMmp), 1) {}
};

TEST_F(MmpDetection, CompletePacketIsDetectedWithTheProtocolId) {
  EXPECT_EQ(Detect(Hello()), prtc_dcProtocolDetected);
  EXPECT_EQ(m_handle.protocolId, prtc_piMmp);
  EXPECT_EQ(Prognosis(), 100);
}

TEST_F(MmpDetection, SixMalformedChunksInARowGiveUnknown) {
  const std::string bad = Packet(0x1002, "12345");
  const std::vector<int32_t> prognoses = {80, 60, 40, 20, 0};
  for (int32_t expected : prognoses) {
    EXPECT_EQ(Detect(bad), prtc_dcNeedMoreData);
    EXPECT_EQ(Prognosis(), expected);
  }
  EXPECT_EQ(Detect(bad), prtc_dcProtocolUnknown);
  EXPECT_EQ(Detect(Hello()), prtc_dcProtocolUnknown);  // too late
}

TEST_F(MmpDetection, IncompleteChunksWinBackWhatMalformedOnesCost) {
  EXPECT_EQ(Detect(Packet(0x2000, "")), prtc_dcNeedMoreData);
  EXPECT_EQ(Detect(Packet(0x2000, "")), prtc_dcNeedMoreData);
  EXPECT_EQ(Prognosis(), 60);
  // A header whose body has not arrived is kept and judged with the side's next chunk.
  EXPECT_EQ(Detect(Header(0x1008, 10)), prtc_dcNeedMoreData);
  EXPECT_EQ(Prognosis(), 80);
  // With its 10 bytes of body there it is still incomplete (below the minimum of 14) but no
  // more bytes can change that: it is not kept.
  EXPECT_EQ(Detect(std::string(10, 'x')), prtc_dcNeedMoreData);
  EXPECT_EQ(Prognosis(), 100);  // raised only from 99 or less
  // A header cut inside its first bytes waits for the rest of the packet.
  const std::string hello = Hello();
  EXPECT_EQ(Detect(hello.substr(0, 10)), prtc_dcNeedMoreData);
  EXPECT_EQ(Detect(hello.substr(10, 30)), prtc_dcNeedMoreData);
  EXPECT_EQ(Detect(hello.substr(40)), prtc_dcProtocolDetected);
}

}  // namespace
}  // namespace prtc::mmp
