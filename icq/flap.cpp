#include "icq/flap.h"

namespace prtc::icq {

bool ReadFlapHeader(WireReader& reader, FlapHeader& out) {
  if (!reader.Has(kFlapHeaderSize)) return false;
  reader.ReadU8(out.start);
  reader.ReadU8(out.channel);
  reader.ReadU16(out.sequence);
  reader.ReadU16(out.dataLength);
  return true;
}

bool ReadSnacHeader(WireReader& reader, SnacHeader& out) {
  WireReader probe = reader;
  SnacHeader header;
  if (!probe.Has(kSnacHeaderSize)) return false;
  probe.ReadU16(header.family);
  probe.ReadU16(header.subtype);
  probe.ReadU16(header.flags);
  probe.ReadU32(header.requestId);
  if (header.flags == kSnacFlagExtraBlock) {
    uint16_t extra = 0;
    if (!probe.ReadU16(extra) || !probe.Skip(extra)) return false;
  }
  out = header;
  reader = probe;
  return true;
}

}  // namespace prtc::icq
