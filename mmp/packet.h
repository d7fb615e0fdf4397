#pragma once
// The MMP packet: a 44-byte little-endian header (magic 0xDEADBEEF) and a body whose length
// the header gives, checked against the length rule of its service code.
#include <cstdint>

namespace prtc::mmp {

inline constexpr uint32_t kMagic = 0xDEADBEEFu;
inline constexpr uint32_t kHeaderSize = 44;
inline constexpr uint32_t kBodyLengthOffset = 16;

// Service codes with a parser or a length rule of their own.
enum ServiceCode : uint32_t {
  kServiceHello = 0x1001,
  kServiceMessage = 0x1008,
  kServiceMessageAck = 0x1009,
  kServiceUserStatus = 0x100F,
  kServiceUserInfo = 0x1015,
  kServiceAddContact = 0x1019,
  kServiceOfflineMessage = 0x101D,
  kServiceChangeStatus = 0x1022,
  kServiceAnketaInfo = 0x1028,
  kServiceContactList2 = 0x1037,
  kServiceLogin2 = 0x1038,
  kServiceNewMail = 0x1048,
  kServicePostBlogAck = 0x1063,
  kServicePostBlog = 0x1064,
  kServiceLogin3 = 0x1078,
};

enum class PacketCheck { kComplete = 0, kIncomplete = 1, kMalformed = 2 };

struct PacketHeader {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t sequence = 0;
  uint32_t service = 0;
  uint32_t bodyLength = 0;
  uint32_t senderAddress = 0;
  uint32_t senderPort = 0;
};

// A complete packet found by CheckMmpPacket: positions in the checked bytes.
struct PacketView {
  PacketHeader header;
  const uint8_t* start = nullptr;
  const uint8_t* body = nullptr;
};

// Classifies the bytes at `bytes`. `processing` selects the processing rules: there a packet
// that is all there but shorter than its service's minimum is malformed (it cannot grow),
// while detection keeps calling it incomplete. A header cut short whose bytes agree with the
// magic as far as they go is incomplete in both. `packet` (may be null) receives the header
// and positions of a complete packet.
PacketCheck CheckMmpPacket(const uint8_t* bytes, uint32_t available, PacketView* packet,
                           bool processing = false);

}  // namespace prtc::mmp
