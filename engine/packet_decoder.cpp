#include "packet_decoder.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>

#include "frame/wire_reader.h"

namespace prtc::replay {
namespace {

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86dd;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88a8;
constexpr uint16_t kEtherOldQinQ = 0x9100;
constexpr int kMaxVlanTags = 8;

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kEsp = 50;
constexpr uint8_t kAuthentication = 51;
constexpr uint8_t kNoNextHeader = 59;
constexpr uint8_t kDestinationOptions = 60;
constexpr uint8_t kMobility = 135;
constexpr int kMaxExtensionHeaders = 8;

constexpr uint32_t kIpv4HeaderSize = 20;
constexpr uint32_t kIpv6HeaderSize = 40;
constexpr uint32_t kTcpHeaderSize = 20;
constexpr uint8_t kTcpOptionEnd = 0;
constexpr uint8_t kTcpOptionNop = 1;
constexpr uint8_t kTcpOptionMss = 2;
constexpr uint8_t kIpOptionEnd = 0;
constexpr uint8_t kIpOptionNop = 1;

// BSD loopback headers: the address family in the byte order of the machine that wrote the
// capture. IPv4 is 2 everywhere; IPv6 is 10 (Linux), 24 (OpenBSD, NetBSD), 28 (FreeBSD) or 30
// (Darwin).
bool LoopbackFamily(uint32_t family, uint32_t value) {
  return family == value || family == __builtin_bswap32(value);
}

// The TCP header and its options; payloadSize bytes follow it within `size`.
bool DecodeTcp(const uint8_t* tcp, uint32_t size, TcpSegment* out) {
  if (size < kTcpHeaderSize) return false;
  const uint32_t headerSize = uint32_t(tcp[12] >> 4) * 4;
  if (headerSize > size || headerSize < kTcpHeaderSize) return false;
  // Options: every one but the end and no-operation has a length of at least 2 that fits. The
  // usual layout of data segments (two no-operations and a timestamp) is known to be valid.
  constexpr uint32_t kNopNopTimestamp = 0x0101080a;
  const bool usual = headerSize == kTcpHeaderSize ||
                     (headerSize == kTcpHeaderSize + 12 &&
                      LoadU32(tcp + kTcpHeaderSize, ByteOrder::kBig) == kNopNopTimestamp);
  WireReader options(tcp + kTcpHeaderSize, usual ? 0 : headerSize - kTcpHeaderSize);
  bool mssSeen = false;
  out->badMss = false;
  uint8_t kind = 0;
  while (options.ReadU8(kind)) {
    // The end of the list is read as one byte too, like a no-operation.
    if (kind == kTcpOptionEnd || kind == kTcpOptionNop) continue;
    uint8_t length = 0;
    if (!options.ReadU8(length) || length < 2 || !options.Skip(length - 2u)) return false;
    if (kind == kTcpOptionMss && !mssSeen) {
      mssSeen = true;
      out->badMss = length != 4;
    }
  }
  out->sourcePort = LoadU16(tcp, ByteOrder::kBig);
  out->destinationPort = LoadU16(tcp + 2, ByteOrder::kBig);
  out->seq = LoadU32(tcp + 4, ByteOrder::kBig);
  out->ack = LoadU32(tcp + 8, ByteOrder::kBig);
  out->flags = uint16_t(((tcp[12] & 0x0f) << 8) | tcp[13]);
  out->payload = tcp + headerSize;
  out->payloadSize = size - headerSize;
  return true;
}

// IPv4 options: each but the end and no-operation has a length of at least 2 that fits; the end
// option is the last byte of the header.
bool Ipv4OptionsValid(const uint8_t* options, uint32_t size) {
  WireReader reader(options, size);
  uint8_t type = 0;
  while (reader.ReadU8(type)) {
    if (type == kIpOptionEnd) return reader.Empty();
    if (type == kIpOptionNop) continue;
    uint8_t length = 0;
    if (!reader.ReadU8(length) || length < 2 || !reader.Skip(length - 2u)) return false;
  }
  return true;
}

Decoded DecodeIpv4(const uint8_t* ip, uint32_t size, bool whole, DecodedFrame* out) {
  if (size < kIpv4HeaderSize) return Decoded::kOther;
  const uint32_t headerSize = uint32_t(ip[0] & 0x0f) * 4;
  if (headerSize > size || headerSize < kIpv4HeaderSize) return Decoded::kOther;
  if (!Ipv4OptionsValid(ip + kIpv4HeaderSize, headerSize - kIpv4HeaderSize)) return Decoded::kOther;
  const uint32_t remaining = size - headerSize;
  if (remaining == 0) return Decoded::kOther;
  const uint16_t fragment = LoadU16(ip + 6, ByteOrder::kBig);
  if (!whole && (fragment & 0x3fff) != 0) {  // more fragments, or an offset
    out->network = ip;
    out->networkSize = size;
    return Decoded::kIpv4Fragment;
  }
  if (ip[9] != kProtoTcp) return Decoded::kOther;
  // The total length bounds the segment (a frame may be padded); 0 (segmentation offload) or a
  // length shorter than the header does not.
  const uint32_t total = LoadU16(ip + 2, ByteOrder::kBig);
  const uint32_t tcpSize = total >= headerSize ? std::min(remaining, total - headerSize) : remaining;
  TcpSegment& segment = out->segment;
  if (!DecodeTcp(ip + headerSize, total == 0 ? remaining : tcpSize, &segment)) {
    return Decoded::kOther;
  }
  segment.ipv6 = false;
  segment.source = {};
  segment.destination = {};
  std::memcpy(segment.source.data(), ip + 12, 4);
  std::memcpy(segment.destination.data(), ip + 16, 4);
  return Decoded::kTcp;
}

bool IsExtensionHeader(uint8_t next) {
  switch (next) {
    case kHopByHop:
    case kRouting:
    case kFragment:
    case kEsp:
    case kAuthentication:
    case kNoNextHeader:
    case kDestinationOptions:
    case kMobility:
      return true;
    default:
      return false;
  }
}

// Where the fragment header starts among the headers before the upper layer (only hop-by-hop,
// routing and destination options headers may come before it); 0 when there is none.
uint32_t FragmentHeaderAt(const uint8_t* ip, uint32_t size) {
  WireReader reader(ip + kIpv6HeaderSize, size - kIpv6HeaderSize);
  uint8_t next = ip[6];
  for (int headers = 0; headers < kMaxExtensionHeaders &&
                        (next == kHopByHop || next == kRouting || next == kDestinationOptions);
       ++headers) {
    uint8_t length = 0;
    if (!reader.ReadU8(next) || !reader.ReadU8(length) || !reader.Skip(6u + 8u * length)) {
      return 0;
    }
  }
  // A fragment header too short to read is no fragment.
  if (next != kFragment || !reader.Has(8)) return 0;
  return static_cast<uint32_t>(reader.Cursor() - ip);
}

Decoded DecodeIpv6(const uint8_t* ip, uint32_t size, bool whole, DecodedFrame* out) {
  if (size < kIpv6HeaderSize) return Decoded::kOther;
  if (!whole) {
    if (const uint32_t at = FragmentHeaderAt(ip, size)) {
      out->network = ip;
      out->networkSize = size;
      out->fragmentHeader = at;
      return Decoded::kIpv6Fragment;
    }
  }
  // The extension headers, then the upper layer within the payload length, which must have
  // been captured in full.
  uint32_t payloadLength = LoadU16(ip + 4, ByteOrder::kBig);
  uint8_t next = ip[6];
  uint32_t at = kIpv6HeaderSize;
  for (int headers = 0; IsExtensionHeader(next); ++headers) {
    if (headers == kMaxExtensionHeaders || next == kFragment || size - at < 2) return Decoded::kOther;
    const uint32_t length = (uint32_t(ip[at + 1]) + 1) * 8;
    if (size - at < length || payloadLength < length) return Decoded::kOther;
    next = ip[at];
    at += length;
    payloadLength -= length;
  }
  if (next != kProtoTcp || at == size || size - at < payloadLength) return Decoded::kOther;
  TcpSegment& segment = out->segment;
  if (!DecodeTcp(ip + at, payloadLength, &segment)) return Decoded::kOther;
  segment.ipv6 = true;
  std::memcpy(segment.source.data(), ip + 8, 16);
  std::memcpy(segment.destination.data(), ip + 24, 16);
  return Decoded::kTcp;
}

Decoded DecodeIp(const uint8_t* ip, uint32_t size, bool whole, DecodedFrame* out) {
  if (size == 0) return Decoded::kOther;
  switch (ip[0] >> 4) {
    case 4: return DecodeIpv4(ip, size, whole, out);
    case 6: return DecodeIpv6(ip, size, whole, out);
    default: return Decoded::kOther;
  }
}

// An Ethernet type and what follows it (VLAN tags taken off).
Decoded DecodeEtherType(uint16_t type, WireReader reader, DecodedFrame* out) {
  for (int tags = 0; tags < kMaxVlanTags &&
                     (type == kEtherVlan || type == kEtherQinQ || type == kEtherOldQinQ);
       ++tags) {
    if (!reader.Skip(2) || !reader.ReadU16(type)) return Decoded::kOther;
  }
  if (type == kEtherIpv4) return DecodeIpv4(reader.Cursor(), reader.Remaining(), false, out);
  if (type == kEtherIpv6) return DecodeIpv6(reader.Cursor(), reader.Remaining(), false, out);
  return Decoded::kOther;
}

}  // namespace

bool LinkTypeDecodable(int linkType) {
  switch (linkType) {
    case DLT_EN10MB:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_LINUX_SLL:
    case DLT_RAW:
#ifdef DLT_IPV4
    case DLT_IPV4:
    case DLT_IPV6:
#endif
      return true;
    default:
      return false;
  }
}

Decoded DecodeFrame(int linkType, const uint8_t* frame, uint32_t size, DecodedFrame* out) {
  WireReader reader(frame, size);
  uint16_t type = 0;
  switch (linkType) {
    case DLT_EN10MB:
      if (!reader.Skip(12) || !reader.ReadU16(type)) return Decoded::kOther;
      return DecodeEtherType(type, reader, out);
    case DLT_LINUX_SLL:
      if (!reader.Skip(14) || !reader.ReadU16(type)) return Decoded::kOther;
      return DecodeEtherType(type, reader, out);
    case DLT_NULL:
    case DLT_LOOP: {
      uint32_t family = 0;
      if (!reader.ReadU32(family, ByteOrder::kLittle)) return Decoded::kOther;
      if (LoopbackFamily(family, 2)) return DecodeIpv4(reader.Cursor(), reader.Remaining(), false, out);
      for (uint32_t ipv6 : {10u, 24u, 28u, 30u}) {
        if (LoopbackFamily(family, ipv6)) {
          return DecodeIpv6(reader.Cursor(), reader.Remaining(), false, out);
        }
      }
      return Decoded::kOther;
    }
    case DLT_RAW:
#ifdef DLT_IPV4
    case DLT_IPV4:
    case DLT_IPV6:
#endif
      return DecodeIp(frame, size, false, out);
    default:
      return Decoded::kOther;
  }
}

Decoded DecodeDatagram(const uint8_t* ip, uint32_t size, DecodedFrame* out) {
  return DecodeIp(ip, size, true, out);
}

}  // namespace prtc::replay
