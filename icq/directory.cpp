// Directory records of the meta replies (0x0FB4, 0x0FD2) and the ICQ main directory reply
// (0x0025/0x0003): big-endian TLV trees of names, addresses and notes.
#include <string>

#include "icq/icq_connection.h"
#include "icq/info_parsers.h"
#include "icq/text_fields.h"

namespace prtc::icq {

namespace {

struct Named {
  uint16_t type;
  const char* name;
};

const char* NameOf(const Named* names, size_t count, uint16_t type) {
  for (size_t i = 0; i < count; ++i) {
    if (names[i].type == type) return names[i].name;
  }
  return nullptr;
}

// Adds the TLVs of `value` that `names` lists; fails on a TLV that does not fit.
template <size_t N>
bool AddListedTlvs(AnalysisRequest& request, const uint8_t* value, uint32_t length, const Named (&names)[N]) {
  WireReader reader(value, length);
  while (!reader.Empty()) {
    WireBlock tlv;
    if (!reader.ReadTlv(tlv)) return false;
    if (const char* name = NameOf(names, N, tlv.type)) AddTlvValue(request, tlv, name);
  }
  return true;
}

constexpr Named kWorkBlock[] = {{0x0064, "Position"}, {0x006E, "Company"}, {0x0078, "URL"},
                                {0x00AA, "Street"},   {0x00B4, "City"},    {0x00BE, "State"}};
constexpr Named kAddressBlock[] = {{0x0064, "Street"}, {0x006E, "City"}, {0x0078, "State"},
                                   {0x00AA, "Street"}, {0x00B4, "City"}, {0x00BE, "State"}};
constexpr Named kPersonal[] = {{0x0064, "Personal info"}, {0x0186, "Personal info"}};
constexpr Named kRecordTexts[] = {{0x0064, "First name"}, {0x006E, "Last name"},  {0x00FA, "Home page"},
                                  {0x0186, "About info"}, {0x0226, "Status Text"}};

// An address-like block: a TLV list whose TLVs 0x0001 hold the named TLVs.
template <size_t N>
bool ParseBlock(AnalysisRequest& request, const WireBlock& tlv, const Named (&names)[N]) {
  LengthScope scope(request, tlv.lengthField, 2);
  WireReader reader(tlv.value, tlv.length);
  while (!reader.Empty()) {
    WireBlock inner;
    if (!reader.ReadTlv(inner)) return false;
    if (inner.type != 0x0001) continue;
    LengthScope innerScope(request, inner.lengthField, 2);
    if (!AddListedTlvs(request, inner.value, inner.length, names)) return false;
  }
  return true;
}

bool ParsePersonalBlocks(AnalysisRequest& request, const WireBlock& tlv) {
  LengthScope scope(request, tlv.lengthField, 2);
  WireReader reader(tlv.value, tlv.length);
  if (!reader.Skip(2)) return false;
  while (!reader.Empty()) {
    if (!reader.Has(2)) return false;
    LengthScope blockScope(request, reader.Cursor(), 2);
    WireBlock block;
    if (!reader.ReadLengthPrefixed(2, block)) return false;
    if (!AddListedTlvs(request, block.value, block.length, kPersonal)) return false;
  }
  return true;
}

// Main directory: a compound TLV whose parts are named "section (part)".
struct Compound {
  uint16_t type;
  const char* section;
  bool groups;  // counted groups of parts instead of one count
  const Named* parts;
  size_t partCount;
};
constexpr Named kAddressParts[] = {{0x0064, "Street"}, {0x006E, "City"}, {0x0078, "State"}, {0x0082, "Postal Code"}};
constexpr Named kJobParts[] = {{0x0064, "Job Title"}, {0x006E, "Company Name"}, {0x0078, "Company Web-Site"}};
constexpr Named kPhoneParts[] = {{0x0064, "Phone Number"}};
constexpr Named kMailParts[] = {{0x0064, "E-Mail Address"}};
constexpr Compound kCompounds[] = {
    {0x0069, "Address", false, kAddressParts, 4}, {0x07D1, "Origin", false, kAddressParts, 4},
    {0x006E, "Job Information", false, kJobParts, 3}, {0x07D9, "Phones", true, kPhoneParts, 1},
    {0x07D8, "E-Mails List", true, kMailParts, 1},
};
constexpr Named kSimple[] = {{0x0066, "First Name"}, {0x0067, "Second Name"},     {0x006A, "Nick Name"},
                             {0x006B, "Web-Site"},   {0x006F, "About"},           {0x07D7, "E-Mail"},
                             {0x0808, "Validated Phone"}, {0x080B, "Nick Name"}};

// One inner TLV of a compound: added when it is a named part (length 0 is skipped).
bool CompoundPart(AnalysisRequest& request, WireReader& reader, const Compound& compound) {
  WireBlock part;
  if (!reader.ReadTlv(part)) return false;
  if (part.length == 0) return true;
  if (const char* name = NameOf(compound.parts, compound.partCount, part.type)) {
    const std::string full = std::string(compound.section) + " (" + name + ")";
    AddTlvValue(request, part, full.c_str());
  }
  return true;
}

bool ParseCompound(AnalysisRequest& request, const WireBlock& tlv, const Compound& compound) {
  LengthScope scope(request, tlv.lengthField, 2);
  WireReader reader(tlv.value, tlv.length);
  if (!reader.Has(3)) return true;
  if (compound.groups) {
    while (reader.Remaining() > 2) {
      uint16_t count = 0;
      reader.ReadU16(count);
      for (uint16_t i = 0; i < count && !reader.Empty(); ++i) {
        if (!CompoundPart(request, reader, compound)) return false;
      }
    }
    return true;
  }
  uint16_t count = 0;
  reader.ReadU16(count);
  if (count == 0) return true;
  while (!reader.Empty()) {
    if (!CompoundPart(request, reader, compound)) return false;
  }
  return true;
}

bool ParseDirectoryTlv(AnalysisRequest& request, const WireBlock& tlv) {
  for (const Compound& compound : kCompounds) {
    if (compound.type == tlv.type) return ParseCompound(request, tlv, compound);
  }
  if (const char* name = NameOf(kSimple, std::size(kSimple), tlv.type)) AddTlvValue(request, tlv, name);
  return true;
}

// A record's header after the first: a skipped block, 8 bytes, and the TLV count.
bool ReadRecordTail(WireReader& reader, uint16_t& count) {
  if (!reader.Has(10)) return false;
  reader.Skip(8);
  if (!reader.Has(10)) return false;
  reader.ReadU16(count);
  return count != 0;
}

bool SkipBlock(WireReader& reader) {
  WireBlock block;
  return reader.ReadLengthPrefixed(2, block);
}

}  // namespace

bool ParseDirectoryRecord(IcqProtocollerContext& connection, WireReader& outer, uint16_t subtype) {
  AnalysisRequest& request = connection.Request();
  request.defaultCharset = kCharsetEightBit;
  if (!outer.Has(2)) return false;
  LengthScope recordScope(request, outer.Cursor(), 2, true);
  uint16_t recordLength = 0;
  outer.ReadU16(recordLength, ByteOrder::kLittle);
  WireReader reader;
  outer.Split(recordLength, reader);
  if (subtype == 0x0FB4) {
    uint8_t b = 0;
    if (!reader.Skip(10) || !reader.ReadU8(b) || !reader.Skip(b != 0 ? 18 : 34)) return false;
  } else if (!reader.Skip(28)) {
    return false;
  }
  if (reader.Empty()) return true;
  if (!reader.Has(2)) return false;
  LengthScope listScope(request, reader.Cursor(), 2);
  uint16_t listLength = 0;
  reader.ReadU16(listLength);
  if (listLength == 0) return true;
  WireReader tlvs;
  reader.Split(listLength, tlvs);
  while (!tlvs.Empty()) {
    WireBlock tlv;
    if (!tlvs.ReadTlv(tlv)) return false;
    switch (tlv.type) {
      case 0x0032:
        request.sender.text = ToText(tlv.value, tlv.length);
        break;
      case 0x0078:
        StoreDisplayName(connection.m_pluginContext, request.sender.text, ToText(tlv.value, tlv.length));
        break;
      case 0x0096:
      case 0x00A0:
        if (!ParseBlock(request, tlv, kAddressBlock)) return false;
        break;
      case 0x0118:
        if (!ParseBlock(request, tlv, kWorkBlock)) return false;
        break;
      case 0x0122:
        if (!ParsePersonalBlocks(request, tlv)) return false;
        break;
      default:
        if (const char* name = NameOf(kRecordTexts, std::size(kRecordTexts), tlv.type)) {
          AddTlvValue(request, tlv, name);
        }
        break;
    }
  }
  return true;
}

bool ParseMainDirectory(IcqProtocollerContext& connection, const uint8_t* body, uint32_t length) {
  AnalysisRequest& request = connection.Request();
  WireReader reader(body, length);
  if (!reader.Has(5)) return false;
  reader.Skip(4);
  if (!SkipBlock(reader) || !reader.Has(12)) return false;
  reader.Skip(12);
  if (!reader.Has(1) || !SkipBlock(reader)) return false;
  uint16_t count = 0;
  if (!ReadRecordTail(reader, count)) return false;
  request.defaultCharset = kCharsetEightBit;
  request.sender.text = "User Information";
  if (reader.Empty()) return true;
  for (;;) {
    for (uint16_t i = 0; i < count; ++i) {
      WireBlock tlv;
      if (!reader.ReadTlv(tlv) || !ParseDirectoryTlv(request, tlv)) return false;
    }
    WireBlock ignored;
    if (!reader.ReadTlv(ignored)) return false;
    if (reader.Empty()) return true;
    if (reader.Remaining() <= 2) return false;
    if (!SkipBlock(reader) || !ReadRecordTail(reader, count)) return false;
  }
}

}  // namespace prtc::icq
