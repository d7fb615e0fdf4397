// IP fragments put together again before TCP sees them: IPv4 through libtins' IPv4Reassembler,
// IPv6 (which libtins does not reassemble) from the fragment header here. A datagram is handed on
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
#include <memory>
#include <string>
#include <tins/ip_reassembler.h>
#include <tins/pdu.h>

namespace prtc::replay {

class FragmentReassembler {
 public:
  static constexpr size_t kMaxHeldDatagrams = 1024;
  static constexpr size_t kMaxHeldFragments = 16384;

  enum class Result {
    Whole,        // not a fragment: use the packet as it is
    Held,         // a fragment, kept until its datagram is complete (or dropped)
    Reassembled,  // the last missing fragment: *packet is now the whole datagram
  };

  // frame: the captured bytes of a packet of the given libpcap link type; *packet: libtins'
  // parse of it (null when it failed), replaced by the datagram when one is complete.
  Result Process(int linkType, const uint8_t* frame, uint32_t size,
                 std::unique_ptr<Tins::PDU>* packet);

 private:
  struct Datagram {
    std::string header;                    // the fixed IPv6 header of a fragment
    std::map<uint32_t, std::string> parts; // by offset
    uint8_t nextHeader = 0;
    bool endKnown = false;
    uint32_t end = 0;
  };
  using Key = std::array<uint8_t, 36>;  // source, destination, identification

  Result ProcessIpv6(const uint8_t* ip, size_t size, std::unique_ptr<Tins::PDU>* packet);

  Tins::IPv4Reassembler m_ipv4;
  size_t m_ipv4Held = 0;
  std::map<Key, Datagram> m_ipv6;
};

}  // namespace prtc::replay
