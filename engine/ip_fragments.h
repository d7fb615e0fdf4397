// IP fragments put together again before TCP sees them: IPv4 through libtins' IPv4Reassembler,
// IPv6 (which libtins does not reassemble) from the fragment header here. Only packets the
// decoder found to be fragments come here; the datagram is handed back as bytes, IP header first. A datagram is handed on
// once every byte from 0 to the end the last fragment gives is there; overlapping bytes keep what
// came first.
//
// Caps (a peer can send fragments that never complete): at most kMaxHeldDatagrams IPv6 datagrams
// and kMaxHeldFragments IPv4 fragments are held; beyond either, what is held of that family is
// dropped. An IPv6 datagram never grows past 65,535 bytes of payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tins/ip_reassembler.h>
#include <vector>

#include "packet_decoder.h"

namespace prtc::replay {

class FragmentReassembler {
 public:
  static constexpr size_t kMaxHeldDatagrams = 1024;
  static constexpr size_t kMaxHeldFragments = 16384;

  enum class Result {
    Whole,        // not a fragment after all: use the packet as it is
    Held,         // a fragment, kept until its datagram is complete (or dropped)
    Reassembled,  // the last missing fragment: Datagram() is the whole datagram (empty when it
                  // could not be rebuilt)
  };

  // A packet the decoder found to be a fragment (kind kIpv4Fragment or kIpv6Fragment).
  Result Process(Decoded kind, const DecodedFrame& frame);
  const std::vector<uint8_t>& Datagram() const { return m_datagram; }

 private:
  struct Ipv6Datagram {
    std::string header;                    // the fixed IPv6 header of a fragment
    std::map<uint32_t, std::string> parts; // by offset
    uint8_t nextHeader = 0;
    bool endKnown = false;
    uint32_t end = 0;
  };
  using Key = std::array<uint8_t, 36>;  // source, destination, identification

  Result ProcessIpv4(const uint8_t* ip, uint32_t size);
  // fragmentHeader: where the fragment header starts.
  Result ProcessIpv6(const uint8_t* ip, uint32_t size, uint32_t fragmentHeader);
  // The datagram of a fixed IPv6 header and its payload.
  void Rebuild(const std::string& header, uint8_t nextHeader, std::string_view payload);

  Tins::IPv4Reassembler m_ipv4;
  size_t m_ipv4Held = 0;
  std::map<Key, Ipv6Datagram> m_ipv6;
  std::vector<uint8_t> m_datagram;
};

}  // namespace prtc::replay
