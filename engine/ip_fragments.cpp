#include "ip_fragments.h"

#include <cstring>
#include <string_view>
#include <tins/ip.h>

#include "frame/wire_reader.h"

namespace prtc::replay {
namespace {

constexpr size_t kIpv6HeaderSize = 40;
constexpr uint32_t kMaxIpv6Payload = 65535;

}  // namespace

FragmentReassembler::Result FragmentReassembler::Process(Decoded kind, const DecodedFrame& frame) {
  m_datagram.clear();
  return kind == Decoded::kIpv6Fragment
             ? ProcessIpv6(frame.network, frame.networkSize, frame.fragmentHeader)
             : ProcessIpv4(frame.network, frame.networkSize);
}

FragmentReassembler::Result FragmentReassembler::ProcessIpv4(const uint8_t* ip, uint32_t size) {
  try {
    Tins::IP packet(ip, size);
    switch (m_ipv4.process(packet)) {
      case Tins::IPv4Reassembler::FRAGMENTED:
        if (++m_ipv4Held > kMaxHeldFragments) {
          m_ipv4.clear_streams();
          m_ipv4Held = 0;
        }
        return Result::Held;
      case Tins::IPv4Reassembler::REASSEMBLED:
        m_datagram = packet.serialize();
        return Result::Reassembled;
      case Tins::IPv4Reassembler::NOT_FRAGMENTED:
        break;
    }
  } catch (const std::exception&) {
    m_datagram.clear();
    return Result::Reassembled;  // a datagram whose upper layer does not parse
  }
  return Result::Whole;
}

void FragmentReassembler::Rebuild(const std::string& header, uint8_t nextHeader,
                                  std::string_view payload) {
  m_datagram.assign(header.begin(), header.end());
  m_datagram[4] = static_cast<uint8_t>(payload.size() >> 8);
  m_datagram[5] = static_cast<uint8_t>(payload.size() & 0xff);
  m_datagram[6] = nextHeader;
  m_datagram.insert(m_datagram.end(), payload.begin(), payload.end());
}

FragmentReassembler::Result FragmentReassembler::ProcessIpv6(const uint8_t* ip, uint32_t size,
                                                              uint32_t fragmentHeader) {
  prtc::WireReader reader(ip + fragmentHeader, size - fragmentHeader);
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
    Rebuild(std::string(reinterpret_cast<const char*>(ip), kIpv6HeaderSize), fragmentNext,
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
    found = m_ipv6.emplace(key, Ipv6Datagram{}).first;
    found->second.header.assign(reinterpret_cast<const char*>(ip), kIpv6HeaderSize);
  }
  Ipv6Datagram& datagram = found->second;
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
  Rebuild(datagram.header, datagram.nextHeader, payload);
  m_ipv6.erase(found);
  return Result::Reassembled;
}

}  // namespace prtc::replay
