// One direction put back in order: segments across the wrap of sequence numbers, retransmitted,
// overlapping and out of order, and holes given up.
#include "tcp_reassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace prtc::replay::test {
namespace {

struct Piece {
  uint32_t offset;  // from the first expected number
  std::string bytes;
};

struct OrderCase {
  const char* name;
  uint32_t first;  // the first expected sequence number
  std::vector<Piece> pieces;
  std::string delivered;  // in order, as each arrival handed it on
  size_t held;            // segments held at the end
};

class TcpOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TcpOrder, HandsOnContiguousBytesOnce) {
  const OrderCase& c = GetParam();
  TcpDirection direction(c.first);
  std::string delivered;
  for (const Piece& piece : c.pieces) {
    const TcpDirection::Received received =
        direction.Receive(c.first + piece.offset, reinterpret_cast<const uint8_t*>(piece.bytes.data()),
                          uint32_t(piece.bytes.size()));
    delivered += std::string(received.bytes) + "|";
  }
  EXPECT_EQ(delivered, c.delivered);
  EXPECT_EQ(direction.HeldSegments(), c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpOrder,
    ::testing::Values(
        OrderCase{"in_order_across_the_wrap", 0xfffffffc, {{0, "abc"}, {3, "def"}, {6, "g"}},
                  "abc|def|g|", 0},
        OrderCase{"out_of_order_across_the_wrap", 0xfffffffe, {{3, "de"}, {5, "f"}, {0, "abc"}},
                  "||abcdef|", 0},
        OrderCase{"retransmission_and_overlap", 100, {{0, "abcd"}, {0, "abcd"}, {2, "cdefg"}},
                  "abcd||efg|", 0},
        // A longer segment at the same number replaces the held one; a shorter one does not.
        OrderCase{"longer_replaces_held", 100, {{4, "ef"}, {4, "efgh"}, {4, "e"}, {0, "abcd"}},
                  "|||abcdefgh|", 0},
        // Held segments overlapping what was taken are cut to what is new.
        OrderCase{"held_overlaps", 100, {{6, "ghij"}, {3, "defgh"}, {0, "abcdef"}},
                  "||abcdefghij|", 0},
        OrderCase{"hole_stays", 100, {{0, "ab"}, {4, "ef"}, {7, "h"}}, "ab|||", 2},
        OrderCase{"wholly_old", 100, {{0, "abcdef"}, {1, "bc"}}, "abcdef||", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpOrder, SkippingAHoleHandsOnWhatRunsBehindIt) {
  TcpDirection direction(0xfffffffe);  // the hole spans the wrap
  const std::string held[] = {"cd", "ef", "h"};
  const uint32_t offsets[] = {4, 6, 9};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(direction
                    .Receive(0xfffffffe + offsets[i], reinterpret_cast<const uint8_t*>(held[i].data()),
                             uint32_t(held[i].size()))
                    .bytes.empty());
  }
  uint32_t missing = 0;
  EXPECT_EQ(direction.SkipHole(&missing), "cdef");
  EXPECT_EQ(missing, 4u);
  EXPECT_EQ(direction.Next(), 0xfffffffeu + 8);
  EXPECT_EQ(direction.SkipHole(&missing), "h");
  EXPECT_EQ(missing, 1u);
  EXPECT_FALSE(direction.Holding());
  EXPECT_EQ(direction.HeldBytes(), 0u);
}

TEST(TcpOrder, SequenceComparisonWraps) {
  EXPECT_LT(SeqCompare(0xfffffff0, 5), 0);
  EXPECT_GT(SeqCompare(5, 0xfffffff0), 0);
  EXPECT_EQ(SeqCompare(7, 7), 0);
  // Exactly half the space apart: each is after the other.
  EXPECT_GT(SeqCompare(0, 0x80000000), 0);
  EXPECT_GT(SeqCompare(0x80000000, 0), 0);
}

}  // namespace
}  // namespace prtc::replay::test
