#include "mmp/packet.h"

#include "frame/wire_reader.h"

namespace prtc::mmp {

namespace {

enum class LengthRule { kEmpty, kExact, kMinimum, kNonEmpty, kAny, kNotMmp };

struct RuleOf {
  LengthRule rule;
  uint32_t length;  // exact length or minimum
};

// Bodies above this size of a contact list are only taken when the header looks like one.
constexpr uint32_t kLargeContactList = 5120;

RuleOf LengthRuleOf(uint32_t service) {
  switch (service) {
    case 0x1001: case 0x1004: case 0x1006: case 0x1024:
      return {LengthRule::kEmpty, 0};
    case 0x1002: case 0x1012: case 0x1013: case 0x1014: case 0x101C: case 0x1033:
      return {LengthRule::kExact, 4};
    case 0x101A: case 0x101E:
      return {LengthRule::kExact, 8};
    case 0x1005: case 0x1022:
      return {LengthRule::kMinimum, 4};
    case 0x1020: case 0x1021:
      return {LengthRule::kMinimum, 5};
    case 0x1064:
      return {LengthRule::kMinimum, 8};
    case 0x100F: case 0x1011: case 0x1025:
      return {LengthRule::kMinimum, 9};
    case 0x101D:
      return {LengthRule::kMinimum, 13};
    case 0x1008:
      return {LengthRule::kMinimum, 14};
    case 0x1009:
      return {LengthRule::kMinimum, 18};
    case 0x1038:
      return {LengthRule::kMinimum, 19};
    case 0x1048:
      return {LengthRule::kMinimum, 22};
    case 0x1019:
      return {LengthRule::kMinimum, 23};
    case 0x101B:
      return {LengthRule::kMinimum, 27};
    case 0x1063:
      return {LengthRule::kMinimum, 28};
    case 0x1078:
      return {LengthRule::kMinimum, 32};
    case 0x1015: case 0x1028: case 0x1029: case 0x1037:
      return {LengthRule::kNonEmpty, 0};
    default:
      return {service >= 0x1001 && service <= 0x1FFF ? LengthRule::kAny : LengthRule::kNotMmp, 0};
  }
}

// True when the bytes are a prefix of the little-endian magic.
bool AgreesWithMagic(const uint8_t* bytes, uint32_t available) {
  const uint8_t magic[4] = {0xEF, 0xBE, 0xAD, 0xDE};
  for (uint32_t i = 0; i < available && i < 4; ++i) {
    if (bytes[i] != magic[i]) return false;
  }
  return true;
}

// The header's fields (the caller checked that its 44 bytes are there).
PacketHeader HeaderAt(const uint8_t* bytes) {
  PacketHeader header;
  header.magic = LoadU32(bytes, ByteOrder::kLittle);
  header.version = LoadU32(bytes + 4, ByteOrder::kLittle);
  header.sequence = LoadU32(bytes + 8, ByteOrder::kLittle);
  header.service = LoadU32(bytes + 12, ByteOrder::kLittle);
  header.bodyLength = LoadU32(bytes + kBodyLengthOffset, ByteOrder::kLittle);
  header.senderAddress = LoadU32(bytes + 20, ByteOrder::kLittle);
  header.senderPort = LoadU32(bytes + 24, ByteOrder::kLittle);
  return header;
}

}  // namespace

PacketCheck CheckMmpPacket(const uint8_t* bytes, uint32_t available, PacketView* packet,
                           bool processing) {
  if (bytes == nullptr || available == 0) return PacketCheck::kMalformed;
  if (available < kHeaderSize) {
    return AgreesWithMagic(bytes, available) ? PacketCheck::kIncomplete : PacketCheck::kMalformed;
  }
  const PacketHeader header = HeaderAt(bytes);
  if (header.magic != kMagic) return PacketCheck::kMalformed;

  const uint32_t dlen = header.bodyLength;
  const RuleOf rule = LengthRuleOf(header.service);
  switch (rule.rule) {
    case LengthRule::kNotMmp:
      return PacketCheck::kMalformed;
    case LengthRule::kEmpty:
    case LengthRule::kExact:
      if (dlen != rule.length) return PacketCheck::kMalformed;
      break;
    case LengthRule::kMinimum:
      if (dlen < rule.length) {
        // The whole packet is there and can never reach the minimum.
        if (processing && dlen <= available - kHeaderSize) return PacketCheck::kMalformed;
        return PacketCheck::kIncomplete;
      }
      break;
    case LengthRule::kNonEmpty:
      if (dlen == 0) return PacketCheck::kMalformed;
      break;
    case LengthRule::kAny:
      break;
  }

  if (rule.rule != LengthRule::kEmpty && dlen > available &&
      header.service == kServiceContactList2 && dlen > kLargeContactList) {
    // A huge contact list is only believed from a header whose sender fields are 0 and whose
    // body starts with two zero words.
    if (header.senderAddress != 0 || header.senderPort != 0) return PacketCheck::kMalformed;
    WireReader body(bytes + kHeaderSize, available - kHeaderSize);
    for (int i = 0; i < 2; ++i) {
      uint32_t word = 0;
      if (!body.ReadU32(word, ByteOrder::kLittle)) break;
      if (word != 0) return PacketCheck::kMalformed;
    }
  }

  // 0xFFFFFFD3 and above: the packet length would reach the end of the 32-bit range.
  if (dlen >= 0xFFFFFFD3u) return PacketCheck::kMalformed;
  if (kHeaderSize + dlen > available) return PacketCheck::kIncomplete;
  if (packet != nullptr) {
    packet->header = header;
    packet->start = bytes;
    packet->body = bytes + kHeaderSize;
  }
  return PacketCheck::kComplete;
}

}  // namespace prtc::mmp
