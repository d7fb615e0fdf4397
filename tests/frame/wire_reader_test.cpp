#include <gtest/gtest.h>

#include <vector>

#include "frame/wire_reader.h"

namespace prtc {
namespace {

TEST(WireReader, FixedReadsThatDoNotFitConsumeNothing) {
  const uint8_t bytes[] = {0x12, 0x34, 0x56};
  WireReader r(bytes, 3);
  uint32_t v32 = 0;
  EXPECT_FALSE(r.ReadU32(v32));
  EXPECT_EQ(3u, r.Remaining());
  uint16_t v16 = 0;
  ASSERT_TRUE(r.ReadU16(v16, ByteOrder::kLittle));
  EXPECT_EQ(0x3412, v16);
  EXPECT_FALSE(r.ReadU16(v16));
  uint8_t v8 = 0;
  ASSERT_TRUE(r.ReadU8(v8));
  EXPECT_EQ(0x56, v8);
  EXPECT_FALSE(r.ReadU8(v8));
  EXPECT_TRUE(r.Empty());
}

struct BlockCase {
  std::vector<uint8_t> bytes;
  uint32_t width;  // 0: TLV
  ByteOrder order;
  bool ok;
  uint32_t length;     // value length after clamping
  uint32_t remaining;  // bytes left after the read
};

class WireBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(WireBlockTest, ClampsAndReports) {
  const BlockCase& c = GetParam();
  WireReader r(c.bytes.data(), uint32_t(c.bytes.size()));
  WireBlock block;
  const bool ok = c.width == 0 ? r.ReadTlv(block, c.order) : r.ReadLengthPrefixed(c.width, block, c.order);
  EXPECT_EQ(c.ok, ok);
  EXPECT_EQ(c.remaining, r.Remaining());
  if (c.bytes.size() >= (c.width == 0 ? 4u : c.width)) {
    EXPECT_EQ(c.length, block.length);
    EXPECT_EQ(c.bytes.data() + (c.width == 0 ? 4 : c.width), block.value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireBlockTest,
    ::testing::Values(
        BlockCase{{0x00, 0x01, 0x00, 0x02, 'a', 'b', 'c'}, 0, ByteOrder::kBig, true, 2, 1},
        BlockCase{{0x01, 0x00, 0x02, 0x00, 'a', 'b'}, 0, ByteOrder::kLittle, true, 2, 0},
        BlockCase{{0x00, 0x01, 0x00, 0x09, 'a', 'b'}, 0, ByteOrder::kBig, false, 2, 0},
        BlockCase{{0x00, 0x01, 0x00}, 0, ByteOrder::kBig, false, 0, 3},
        BlockCase{{0x03, 'a', 'b', 'c', 'd'}, 1, ByteOrder::kBig, true, 3, 1},
        BlockCase{{0x00, 0x05, 'a'}, 2, ByteOrder::kBig, false, 1, 0},
        BlockCase{{0xFF, 0xFF, 0xFF, 0xFF, 'a'}, 4, ByteOrder::kLittle, false, 1, 0},
        BlockCase{{0x02, 0x00, 0x00, 0x00, 'a', 'b'}, 4, ByteOrder::kLittle, true, 2, 0},
        BlockCase{{0x00}, 2, ByteOrder::kBig, false, 0, 1}));

TEST(WireReader, SkipSplitAndStores) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  WireReader r(bytes, 5);
  WireReader sub;
  ASSERT_TRUE(r.Split(2, sub));
  EXPECT_EQ(2u, sub.Remaining());
  EXPECT_FALSE(r.Skip(9));
  EXPECT_TRUE(r.Empty());
  uint32_t n = 7;
  const uint8_t* out = nullptr;
  WireReader r2(bytes, 5);
  EXPECT_FALSE(r2.ReadBytes(n, out));
  EXPECT_EQ(5u, n);
  uint8_t buf[4];
  StoreU32(buf, 0x01020304, ByteOrder::kBig);
  EXPECT_EQ(0x01020304u, LoadU32(buf, ByteOrder::kBig));
  EXPECT_EQ(0x04030201u, LoadU32(buf, ByteOrder::kLittle));
  StoreU16(buf, 0xABCD, ByteOrder::kLittle);
  EXPECT_EQ(0xCD, buf[0]);
  WireReader nullReader(nullptr, 10);
  EXPECT_TRUE(nullReader.Empty());
}

}  // namespace
}  // namespace prtc
