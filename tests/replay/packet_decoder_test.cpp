// Frames decoded in place: link layers, IP and TCP headers, and what counts as malformed (as the
// packet library the reader used before counted it, so replays keep their packet counts).
#include "packet_decoder.h"

#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace prtc::replay::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Cut(Bytes b, size_t size) {
  b.resize(size);
  return b;
}

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// A TCP header (ports 40000 -> 21, seq 7, ack 9, PSH|ACK) with options, then the payload.
Bytes Tcp(const Bytes& options = {}, const std::string& payload = "hi", uint8_t reserved = 0) {
  Bytes b(20, 0);
  Put16(b, 0, 40000);
  Put16(b, 2, 21);
  b[7] = 7;
  b[11] = 9;
  b[12] = uint8_t(((20 + options.size()) / 4) << 4 | reserved);
  b[13] = 0x18;
  return b + options + Bytes(payload.begin(), payload.end());
}

// IPv4 around a payload; total: the total length field (0: the real one).
Bytes Ipv4(const Bytes& payload, uint16_t fragment = 0, const Bytes& options = {}, int total = -1) {
  Bytes b(20, 0);
  b[0] = uint8_t(0x40 | (20 + options.size()) / 4);
  Put16(b, 2, total >= 0 ? uint32_t(total) : uint32_t(20 + options.size() + payload.size()));
  Put16(b, 6, fragment);
  b[8] = 64;
  b[9] = 6;
  b[12] = 10, b[15] = 1;
  b[16] = 10, b[19] = 2;
  return b + options + payload;
}

// IPv6 around extension headers and a payload; length: the payload length field (-1: the real one).
Bytes Ipv6(const Bytes& payload, uint8_t next = 6, int length = -1) {
  Bytes b(40, 0);
  b[0] = 0x60;
  Put16(b, 4, length >= 0 ? uint32_t(length) : uint32_t(payload.size()));
  b[6] = next;
  b[7] = 64;
  b[8] = 0xfd, b[23] = 1;
  b[24] = 0xfd, b[39] = 2;
  return b + payload;
}

Bytes Ethernet(uint16_t type, const Bytes& payload) {
  Bytes b(14, 0);
  Put16(b, 12, type);
  return b + payload;
}

Bytes Vlan(uint16_t type) {
  Bytes b(4, 0);
  Put16(b, 2, type);
  return b;
}

struct DecodeCase {
  const char* name;
  int linkType;
  Bytes frame;
  Decoded expected;
  uint32_t payloadSize = 2;
  bool badMss = false;
};

class DecodeFrames : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeFrames, FindTheSegmentOrSayWhyNot) {
  const DecodeCase& c = GetParam();
  DecodedFrame out;
  ASSERT_EQ(DecodeFrame(c.linkType, c.frame.data(), uint32_t(c.frame.size()), &out), c.expected);
  if (c.expected != Decoded::kTcp) return;
  const TcpSegment& s = out.segment;
  EXPECT_EQ(s.sourcePort, 40000);
  EXPECT_EQ(s.destinationPort, 21);
  EXPECT_EQ(s.seq, 7u);
  EXPECT_EQ(s.ack, 9u);
  EXPECT_EQ(s.flags & 0xff, 0x18);
  EXPECT_EQ(s.payloadSize, c.payloadSize);
  EXPECT_EQ(s.badMss, c.badMss);
  EXPECT_EQ(s.destination[s.ipv6 ? 15 : 3], 2);
}

const Bytes kMss{2, 4, 5, 0xb4};
const Bytes kShortMss{2, 3, 5, 1};
const Bytes kTimestamps{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeFrames,
    ::testing::Values(
        DecodeCase{"ethernet", DLT_EN10MB, Ethernet(0x0800, Ipv4(Tcp(kTimestamps))), Decoded::kTcp},
        // The IPv4 total length bounds the segment (the frame is padded); 0 does not.
        DecodeCase{"padded", DLT_EN10MB, Ethernet(0x0800, Ipv4(Tcp()) + Bytes(6, 0)), Decoded::kTcp},
        DecodeCase{"total_length_zero", DLT_EN10MB, Ethernet(0x0800, Ipv4(Tcp(), 0, {}, 0)),
                   Decoded::kTcp},
        DecodeCase{"three_vlan_tags", DLT_EN10MB,
                   Ethernet(0x88a8, Vlan(0x8100) + Vlan(0x9100) + Vlan(0x0800) + Ipv4(Tcp())),
                   Decoded::kTcp},
        DecodeCase{"linux_cooked", DLT_LINUX_SLL, Bytes(14, 0) + Bytes{0x86, 0xdd} + Ipv6(Tcp()),
                   Decoded::kTcp},
        DecodeCase{"loopback_ipv4", DLT_NULL, Bytes{2, 0, 0, 0} + Ipv4(Tcp()), Decoded::kTcp},
        DecodeCase{"loopback_darwin_ipv6", DLT_NULL, Bytes{30, 0, 0, 0} + Ipv6(Tcp()), Decoded::kTcp},
        DecodeCase{"loop_network_order", DLT_LOOP, Bytes{0, 0, 0, 2} + Ipv4(Tcp()), Decoded::kTcp},
        DecodeCase{"loopback_other_family", DLT_NULL, Bytes{7, 0, 0, 0} + Ipv4(Tcp()), Decoded::kOther},
        DecodeCase{"raw_ipv6_hop_by_hop", DLT_RAW, Ipv6(Bytes{6, 0, 0, 0, 0, 0, 0, 0} + Tcp(), 0),
                   Decoded::kTcp},
        // The IPv6 payload length bounds the segment, and must have been captured.
        DecodeCase{"ipv6_length_short", DLT_RAW, Ipv6(Tcp(), 6, 21), Decoded::kTcp, 1},
        DecodeCase{"ipv6_cut_by_capture", DLT_RAW, Ipv6(Tcp(), 6, 30), Decoded::kOther},
        DecodeCase{"ipv6_fragment", DLT_RAW, Ipv6(Bytes{6, 0, 0, 1, 0, 0, 0, 5} + Tcp(), 44),
                   Decoded::kIpv6Fragment},
        DecodeCase{"ipv4_fragment", DLT_EN10MB, Ethernet(0x0800, Ipv4(Tcp(), 0x2000)),
                   Decoded::kIpv4Fragment},
        DecodeCase{"ipv4_options", DLT_EN10MB, Ethernet(0x0800, Ipv4(Tcp(), 0, {1, 1, 1, 0})),
                   Decoded::kTcp},
        // An end-of-options byte that is not the header's last, and an option longer than the
        // header, are malformed.
        DecodeCase{"ipv4_end_not_last", DLT_EN10MB, Ethernet(0x0800, Ipv4(Tcp(), 0, {0, 0, 0, 0})),
                   Decoded::kOther},
        DecodeCase{"ipv4_option_too_long", DLT_EN10MB, Ethernet(0x0800, Ipv4(Tcp(), 0, {7, 9, 4, 0})),
                   Decoded::kOther},
        // TCP: the end-of-options byte is read like a no-operation, so what follows it must parse.
        DecodeCase{"tcp_end_then_option", DLT_EN10MB,
                   Ethernet(0x0800, Ipv4(Tcp({0, 1, 1, 8}))), Decoded::kOther},
        DecodeCase{"tcp_end_padding", DLT_EN10MB, Ethernet(0x0800, Ipv4(Tcp({0, 0, 0, 0}))),
                   Decoded::kTcp},
        DecodeCase{"tcp_mss", DLT_EN10MB, Ethernet(0x0800, Ipv4(Tcp(kMss))), Decoded::kTcp},
        DecodeCase{"tcp_short_mss", DLT_EN10MB, Ethernet(0x0800, Ipv4(Tcp(kShortMss))),
                   Decoded::kTcp, 2, true},
        DecodeCase{"tcp_header_cut", DLT_EN10MB, Ethernet(0x0800, Cut(Ipv4(Tcp()), 35)),
                   Decoded::kOther},
        DecodeCase{"not_ip", DLT_EN10MB, Ethernet(0x0806, Bytes(28, 0)), Decoded::kOther}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeFrames, ReservedBitsAreKeptWithTheFlags) {
  // A SYN with ECN bits or the NS bit is no plain SYN: the reader opens connections on plain SYNs.
  const Bytes frame = Ethernet(0x0800, Ipv4(Tcp({}, "", 0x1)));
  DecodedFrame out;
  ASSERT_EQ(DecodeFrame(DLT_EN10MB, frame.data(), uint32_t(frame.size()), &out), Decoded::kTcp);
  EXPECT_EQ(out.segment.flags, 0x118);
  EXPECT_EQ(out.segment.payloadSize, 0u);
}

}  // namespace
}  // namespace prtc::replay::test
