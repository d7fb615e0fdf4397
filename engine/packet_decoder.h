// Decodes a captured frame in place: the link layer (Ethernet with up to two VLAN tags, Linux
// cooked, BSD loopback, raw IP), IPv4 or IPv6 and TCP, without copying or allocating. A TCP
// segment points into the frame's bytes. Headers are checked as the stream follower's packet
// library checked them before (header lengths, IPv4 and TCP options), so the same frames count
// as malformed.
#pragma once

#include <array>
#include <cstdint>

namespace prtc::replay {

// Both ends of a TCP segment and its header fields; payload points into the decoded bytes.
struct TcpSegment {
  bool ipv6 = false;
  std::array<uint8_t, 16> source{};       // an IPv4 address in the first 4 bytes, the rest 0
  std::array<uint8_t, 16> destination{};
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t flags = 0;  // the 12 bits after the data offset: reserved, NS, CWR ... FIN
  // An MSS option whose length is not 4: the packet library rejected the first SYN of a direction
  // with one (after the SYN had set the direction's first number).
  bool badMss = false;
  const uint8_t* payload = nullptr;
  uint32_t payloadSize = 0;
};

namespace tcp_flags {
constexpr uint16_t kFin = 0x01;
constexpr uint16_t kSyn = 0x02;
constexpr uint16_t kRst = 0x04;
constexpr uint16_t kAck = 0x10;
}  // namespace tcp_flags

enum class Decoded {
  kTcp,           // *segment is filled in
  kOther,         // not TCP, or a header that does not parse
  kIpv4Fragment,  // an IPv4 fragment with payload: network is its datagram
  kIpv6Fragment,  // an IPv6 packet with a fragment header: network is its datagram
};

struct DecodedFrame {
  TcpSegment segment;
  const uint8_t* network = nullptr;  // the IP header, and the bytes after it to the frame's end
  uint32_t networkSize = 0;
  uint32_t fragmentHeader = 0;  // kIpv6Fragment: where its fragment header (8 bytes) starts
};

// Whether frames of a libpcap link type can be decoded.
bool LinkTypeDecodable(int linkType);

// A frame of the given libpcap link type.
Decoded DecodeFrame(int linkType, const uint8_t* frame, uint32_t size, DecodedFrame* out);

// An IP datagram (IPv4 or IPv6, by its version), as put together from fragments: the fragment
// fields are not looked at again.
Decoded DecodeDatagram(const uint8_t* ip, uint32_t size, DecodedFrame* out);

}  // namespace prtc::replay
