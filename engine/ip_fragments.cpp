#include "ip_fragments.h"

#include <pcap/pcap.h>

#include <cstring>
#include <string_view>
#include <tins/ip.h>
#include <tins/ipv6.h>

#include "frame/wire_reader.h"

namespace prtc::replay {
namespace {

constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kDestinationOptions = 60;
constexpr size_t kIpv6HeaderSize = 40;
constexpr uint32_t kMaxIpv6Payload = 65535;

// Where the network header of a frame starts, and whether it is IPv6; false when it is not.
bool FindIpv6(int linkType, const uint8_t* frame, uint32_t size, uint32_t* offset) {
  prtc::WireReader reader(frame, size);
  switch (linkType) {
    case DLT_EN10MB: {
      uint16_t type = 0;
      if (!reader.Skip(12) || !reader.ReadU16(type)) return false;
      // VLAN tags, one or two.
      for (int tags = 0; tags < 2 && (type == 0x8100 || type == 0x88a8); ++tags) {
        if (!reader.Skip(2) || !reader.ReadU16(type)) return false;
      }
      if (type != 0x86dd) return false;
      break;
    }
    case DLT_LINUX_SLL: {
      uint16_t type = 0;
      if (!reader.Skip(14) || !reader.ReadU16(type) || type != 0x86dd) return false;
      break;
    }
    case DLT_NULL:
    case DLT_LOOP:
      if (!reader.Skip(4)) return false;
      break;
    default:
      break;
  }
  uint8_t version = 0;
  if (!reader.Has(1) || (reader.Cursor()[0] >> 4) != 6 || !reader.ReadU8(version)) return false;
  *offset = static_cast<uint32_t>(reader.Cursor() - frame) - 1;
  return true;
}

// The datagram of a fixed IPv6 header and its payload, parsed (null when libtins cannot).
std::unique_ptr<Tins::PDU> Rebuild(std::string header, uint8_t nextHeader,
                                   std::string_view payload) {
  header[4] = static_cast<char>(payload.size() >> 8);
  header[5] = static_cast<char>(payload.size() & 0xff);
  header[6] = static_cast<char>(nextHeader);
  header.append(payload);
  try {
    return std::make_unique<Tins::IPv6>(reinterpret_cast<const uint8_t*>(header.data()),
                                        static_cast<uint32_t>(header.size()));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

FragmentReassembler::Result FragmentReassembler::Process(int linkType, const uint8_t* frame,
                                                          uint32_t size,
                                                          std::unique_ptr<Tins::PDU>* packet) {
  uint32_t offset = 0;
  if (FindIpv6(linkType, frame, size, &offset)) {
    return ProcessIpv6(frame + offset, size - offset, packet);
  }
  if (*packet == nullptr || (*packet)->find_pdu<Tins::IP>() == nullptr) return Result::Whole;
  switch (m_ipv4.process(**packet)) {
    case Tins::IPv4Reassembler::FRAGMENTED:
      if (++m_ipv4Held > kMaxHeldFragments) {
        m_ipv4.clear_streams();
        m_ipv4Held = 0;
      }
      return Result::Held;
    case Tins::IPv4Reassembler::REASSEMBLED:
      return Result::Reassembled;
    case Tins::IPv4Reassembler::NOT_FRAGMENTED:
      break;
  }
  return Result::Whole;
}

FragmentReassembler::Result FragmentReassembler::ProcessIpv6(const uint8_t* ip, size_t size,
                                                              std::unique_ptr<Tins::PDU>* packet) {
  prtc::WireReader reader(ip, static_cast<uint32_t>(size));
  uint8_t next = 0;
  if (!reader.Skip(6) || !reader.ReadU8(next) || !reader.Skip(kIpv6HeaderSize - 7)) {
    return Result::Whole;
  }
  // The headers that come before a fragment header.
  for (int headers = 0; headers < 8 && (next == kHopByHop || next == kRouting ||
                                        next == kDestinationOptions);
       ++headers) {
    uint8_t length = 0;
    if (!reader.ReadU8(next) || !reader.ReadU8(length) || !reader.Skip(6u + 8u * length)) {
      return Result::Whole;
    }
  }
  if (next != kFragment) return Result::Whole;
  uint8_t fragmentNext = 0;
  uint16_t offsetAndFlags = 0;
  uint32_t identification = 0;
  if (!reader.ReadU8(fragmentNext) || !reader.Skip(1) || !reader.ReadU16(offsetAndFlags) ||
      !reader.ReadU32(identification)) {
    return Result::Whole;
  }
  // The payload length says where the fragment ends (a capture may pad the frame).
  const uint32_t payloadLength = (uint32_t(ip[4]) << 8) | ip[5];
  const uint32_t consumed = static_cast<uint32_t>(reader.Cursor() - ip) - kIpv6HeaderSize;
  if (payloadLength < consumed || payloadLength - consumed > reader.Remaining()) {
    return Result::Held;  // cut short by the capture: of no use
  }
  const uint32_t length = payloadLength - consumed;
  const uint32_t fragmentOffset = offsetAndFlags & 0xfff8u;
  const bool more = (offsetAndFlags & 1u) != 0;
  if (fragmentOffset == 0 && !more) {
    // An atomic fragment: the datagram is whole already.
    *packet = Rebuild(std::string(reinterpret_cast<const char*>(ip), kIpv6HeaderSize),
                      fragmentNext,
                      std::string_view(reinterpret_cast<const char*>(reader.Cursor()), length));
    return Result::Reassembled;
  }
  if (fragmentOffset + length > kMaxIpv6Payload) return Result::Held;

  Key key{};
  std::memcpy(key.data(), ip + 8, 32);
  prtc::StoreU32(key.data() + 32, identification, prtc::ByteOrder::kBig);
  auto found = m_ipv6.find(key);
  if (found == m_ipv6.end()) {
    if (m_ipv6.size() >= kMaxHeldDatagrams) m_ipv6.clear();
    found = m_ipv6.emplace(key, Datagram{}).first;
    found->second.header.assign(reinterpret_cast<const char*>(ip), kIpv6HeaderSize);
  }
  Datagram& datagram = found->second;
  if (fragmentOffset == 0) datagram.nextHeader = fragmentNext;
  if (!more) {
    datagram.endKnown = true;
    datagram.end = fragmentOffset + length;
  }
  if (datagram.parts.count(fragmentOffset) == 0) {
    datagram.parts.emplace(fragmentOffset,
                           std::string(reinterpret_cast<const char*>(reader.Cursor()), length));
  }
  if (!datagram.endKnown) return Result::Held;

  // Complete when the parts cover 0 to the end without a hole; the first part to arrive of any
  // overlap wins.
  std::string payload;
  for (const auto& [at, bytes] : datagram.parts) {
    if (at > payload.size()) return Result::Held;
    if (at + bytes.size() > payload.size()) payload.append(bytes, payload.size() - at);
  }
  if (payload.size() < datagram.end) return Result::Held;
  payload.resize(datagram.end);
  *packet = Rebuild(datagram.header, datagram.nextHeader, payload);
  m_ipv6.erase(found);
  return Result::Reassembled;
}

}  // namespace prtc::replay
