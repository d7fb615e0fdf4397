#include "yahoo/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/yahoo/ymsg_packets.h"

namespace prtc::yahoo {
namespace {

using namespace test;

PacketCheck Check(const std::string& bytes, bool processing = false, PacketInfo* info = nullptr) {
  return CheckYmsgPacket(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), info,
                         processing);
}

TEST(YmsgPacket, Classification) {
  struct Case {
    const char* what;
    std::string bytes;
    PacketCheck detection;
    PacketCheck processing;
  };
  const std::string message = Ymsg(6, {{"1", "me"}, {"5", "you"}, {"14", "hi"}});
  const std::vector<Case> cases = {
      {"header with an empty body", Ymsg(6, {}), PacketCheck::kComplete, PacketCheck::kComplete},
      {"pairs", message, PacketCheck::kComplete, PacketCheck::kComplete},
      {"body of 50 with 40 bytes there", RawPacket(6, std::string(20, 'x'), 50), PacketCheck::kIncomplete,
       PacketCheck::kIncomplete},
      {"body still coming", message.substr(0, message.size() - 1), PacketCheck::kIncomplete,
       PacketCheck::kIncomplete},
      {"key with a non-digit", Ymsg(6, {{"1a", "x"}}), PacketCheck::kBadKey, PacketCheck::kBadKey},
      {"body without separators", RawPacket(6, "abcdef", 6), PacketCheck::kMalformed, PacketCheck::kMalformed},
      {"value starting at the packet end", RawPacket(6, "14" + kSep, 4), PacketCheck::kIncomplete,
       PacketCheck::kMalformed},
      {"value without its closing separator", RawPacket(6, "14" + kSep + "abc", 7), PacketCheck::kComplete,
       PacketCheck::kComplete},
      {"trailing bytes without a separator after a pair", RawPacket(6, Body({{"14", "a"}}) + "zz", 9),
       PacketCheck::kComplete, PacketCheck::kComplete},
      {"wrong magic", "YMSH" + Ymsg(6, {}).substr(4), PacketCheck::kMalformed, PacketCheck::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Check(c.bytes), c.detection);
    EXPECT_EQ(Check(c.bytes, true), c.processing);
  }
}

TEST(YmsgPacket, HeaderCutShortIsIncompleteOnlyWhenItAgreesWithTheMagic) {
  const std::string packet = Ymsg(6, {{"14", "hi"}});
  for (size_t n = 1; n < kHeaderSize; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Check(packet.substr(0, n)), PacketCheck::kIncomplete);
  }
  EXPECT_EQ(Check("YX"), PacketCheck::kMalformed);
  EXPECT_EQ(Check("GET / HTTP/1.1\r\n"), PacketCheck::kMalformed);
}

TEST(YmsgPacket, PairsGiveKeysAndValuePositions) {
  // The last value has no closing separator and runs to its first 0xC0 byte.
  const std::string body = "1" + kSep + "alice" + kSep + "65535" + kSep + kSep + "14" + kSep + "hey\xC0" "x";
  const std::string packet = RawPacket(0x06, body, uint16_t(body.size()));
  PacketInfo info;
  ASSERT_EQ(Check(packet, true, &info), PacketCheck::kComplete);
  EXPECT_EQ(info.service, 6);
  EXPECT_EQ(info.bodyLength, body.size());
  ASSERT_EQ(info.pairs.size(), 3u);
  auto value = [&](const Pair& p) { return packet.substr(p.valueOffset, p.valueLength); };
  EXPECT_EQ(info.pairs[0].key, 1);
  EXPECT_EQ(value(info.pairs[0]), "alice");
  EXPECT_EQ(info.pairs[1].key, 65535);
  EXPECT_EQ(value(info.pairs[1]), "");
  EXPECT_EQ(info.pairs[2].key, 14);
  EXPECT_EQ(value(info.pairs[2]), "hey");

  ASSERT_EQ(Check(Ymsg(6, {{"1a", "x"}}), true, &info), PacketCheck::kBadKey);
  EXPECT_TRUE(info.pairs.empty());
}

// The pairs as a search from each key and value for the separator behind it finds them.
PacketCheck SearchPairs(const std::string& packet, bool processing, std::vector<Pair>& pairs) {
  pairs.clear();
  const auto* b = reinterpret_cast<const uint8_t*>(packet.data());
  const uint32_t end = kHeaderSize + LoadU16(b + kBodyLengthOffset, ByteOrder::kBig);
  auto separatorFrom = [&](uint32_t from) {
    for (uint32_t i = from; i + 1 < end; ++i) {
      if (b[i] == 0xC0 && b[i + 1] == 0x80) return i;
    }
    return end;
  };
  PacketCheck result = PacketCheck::kComplete;
  for (uint32_t pos = kHeaderSize; pos < end;) {
    const uint32_t keyEnd = separatorFrom(pos);
    if (keyEnd == end) {
      if (pairs.empty()) return PacketCheck::kMalformed;
      break;
    }
    uint16_t key = 0;
    for (uint32_t i = pos; i < keyEnd; ++i) {
      if (b[i] < '0' || b[i] > '9') result = PacketCheck::kBadKey;
      key = uint16_t(key * 10 + (b[i] - '0'));
    }
    const uint32_t valueStart = keyEnd + 2;
    if (valueStart >= end) {
      pairs.clear();
      return processing ? PacketCheck::kMalformed : PacketCheck::kIncomplete;
    }
    uint32_t valueEnd = separatorFrom(valueStart);
    pos = valueEnd + 2;
    if (valueEnd == end) {
      valueEnd = valueStart;
      while (valueEnd < end && b[valueEnd] != 0xC0) ++valueEnd;
    }
    pairs.push_back(Pair{key, valueStart, uint16_t(valueEnd - valueStart)});
  }
  if (result != PacketCheck::kComplete) pairs.clear();
  return result;
}

// Separators at every place of the scan's blocks and of the end, the header's last bytes
// among them: the pairs agree with the search from each key and value.
TEST(YmsgPacket, PairsAgreeWithASearchFromEachKeyAndValue) {
  const char pieces[] = {'1', '4', 'x', '\xC0', '\x80'};
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 4000; ++round) {
    std::string body;
    const uint32_t length = 1 + next(90);
    while (body.size() < length) {
      body += next(3) == 0 ? kSep : std::string(1, pieces[next(sizeof pieces)]);
    }
    std::string packet = RawPacket(6, body, uint16_t(body.size()));
    packet[kHeaderSize - 2] = pieces[next(sizeof pieces)];
    packet[kHeaderSize - 1] = pieces[next(sizeof pieces)];
    for (const bool processing : {false, true}) {
      SCOPED_TRACE(testing::Message() << "round " << round << (processing ? " processing" : " detection"));
      std::vector<Pair> expected;
      const PacketCheck check = SearchPairs(packet, processing, expected);
      PacketInfo info;
      ASSERT_EQ(Check(packet, processing, &info), check);
      EXPECT_EQ(Check(packet, processing), check);
      ASSERT_EQ(info.pairs.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(info.pairs[i].key, expected[i].key);
        EXPECT_EQ(info.pairs[i].valueOffset, expected[i].valueOffset);
        EXPECT_EQ(info.pairs[i].valueLength, expected[i].valueLength);
      }
    }
  }
}

class YahooDetection : public prtc::test::ImDetection<YahooProtocollerContext> {
 protected:
  YahooDetection() : ImDetection(PRTC_HOST_API(yho, prtc_piYahoo), 2) {}
};

TEST_F(YahooDetection, PrognosisFollowsEachKindOfResult) {
  struct Step {
    std::string bytes;
    int32_t result;
    int32_t prognosis;
  };
  const std::string incomplete = RawPacket(6, std::string(20, 'x'), 50);
  const std::string badKey = Ymsg(6, {{"1a", "x"}});
  const std::string malformed = RawPacket(6, "abcdef", 6);
  const std::string rest(30, 'x');  // completes `incomplete`: a body without any key
  const std::vector<Step> steps = {
      {incomplete, prtc_dcNeedMoreData, 100},  // raised only below 100; kept
      {rest, prtc_dcNeedMoreData, 80},
      {badKey, prtc_dcNeedMoreData, 75},
      {incomplete, prtc_dcNeedMoreData, 95},
      {rest, prtc_dcNeedMoreData, 75},
      {malformed, prtc_dcNeedMoreData, 55},
      {malformed, prtc_dcNeedMoreData, 35},
      {malformed, prtc_dcNeedMoreData, 15},
      {badKey, prtc_dcNeedMoreData, 10},
      {malformed, prtc_dcNeedMoreData, -10},
      {Ymsg(6, {}), prtc_dcProtocolUnknown, -10},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Detect(steps[i].bytes), steps[i].result);
    EXPECT_EQ(Prognosis(), steps[i].prognosis);
  }
}

TEST_F(YahooDetection, CompletePacketIsDetectedWithTheProtocolId) {
  EXPECT_EQ(Detect(Ymsg(0x57, {{"1", "me"}})), prtc_dcProtocolDetected);
  EXPECT_EQ(m_handle.protocolId, prtc_piYahoo);
}

}  // namespace
}  // namespace prtc::yahoo
