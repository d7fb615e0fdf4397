#include <string>

#include "dialogues.h"

namespace prtc::samplegen {
namespace {

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
}

std::string Tlv(uint16_t type, const std::string& value) {
  std::string out;
  Put16(out, type);
  Put16(out, static_cast<uint16_t>(value.size()));
  return out + value;
}

std::string ScreenName(const std::string& name) {
  return std::string(1, static_cast<char>(name.size())) + name;
}

// A FLAP frame (big-endian numbers): '*', channel, sequence, length, data.
std::string Flap(uint8_t channel, uint16_t sequence, const std::string& data) {
  std::string out = "*";
  out += static_cast<char>(channel);
  Put16(out, sequence);
  Put16(out, static_cast<uint16_t>(data.size()));
  return out + data;
}

std::string Snac(uint16_t family, uint16_t subtype, uint32_t requestId, const std::string& body) {
  std::string out;
  Put16(out, family);
  Put16(out, subtype);
  Put16(out, 0);  // flags
  Put32(out, requestId);
  return out + body;
}

// TLV 2 of a channel-1 ICBM: the capabilities fragment and the message fragment (ASCII).
std::string MessageFragments(const std::string& text) {
  std::string fragments = "\x05\x01";
  Put16(fragments, 1);
  fragments += '\x01';
  fragments += "\x01\x01";
  Put16(fragments, static_cast<uint16_t>(4 + text.size()));
  Put16(fragments, 0);  // charset: ASCII
  Put16(fragments, 0);  // subset
  return fragments + text;
}

const std::string kCookie("\x11\x22\x33\x44\x55\x66\x77\x88", 8);

}  // namespace

void WriteIcqDialogue(CaptureBuilder& out) {
  auto c = out.Open({"10.0.0.1", 40040}, {"10.0.0.6", 5190});
  // Sign-on on channel 1 (version 1 and the authorization cookie).
  c.ServerSends(Flap(1, 1, std::string("\0\0\0\1", 4)));
  std::string signOn("\0\0\0\1", 4);
  signOn += Tlv(0x0006, "cookie-from-the-authorizer");
  c.ClientSends(Flap(1, 1, signOn));
  // The server lists its SNAC families (SNAC 1/3).
  std::string families;
  for (uint16_t family : {0x0001, 0x0002, 0x0003, 0x0004, 0x0013}) Put16(families, family);
  c.ServerSends(Flap(2, 2, Snac(0x0001, 0x0003, 0, families)));
  // Outgoing message to 123456789 (SNAC 4/6, channel 1).
  std::string outgoing = kCookie;
  Put16(outgoing, 1);
  outgoing += ScreenName("123456789") + Tlv(0x0002, MessageFragments("Meet me at noon.")) +
              Tlv(0x0006, "");
  c.ClientSends(Flap(2, 2, Snac(0x0004, 0x0006, 1, outgoing)));
  // Incoming message from 123456789 (SNAC 4/7): warning level and no fixed TLVs.
  std::string incoming = kCookie;
  Put16(incoming, 1);
  incoming += ScreenName("123456789");
  Put16(incoming, 0);  // warning level
  Put16(incoming, 0);  // fixed TLVs
  incoming += Tlv(0x0002, MessageFragments("OK, noon it is."));
  c.ServerSends(Flap(2, 3, Snac(0x0004, 0x0007, 2, incoming)));
  // Own status text (SNAC 1/0x1E): extended-status item 2 inside TLV 0x1D.
  const std::string statusText = "Out for lunch";
  std::string statusData;
  Put16(statusData, static_cast<uint16_t>(statusText.size()));
  statusData += statusText;
  std::string statusItem;
  Put16(statusItem, 2);
  statusItem += '\x04';
  statusItem += static_cast<char>(statusData.size());
  statusItem += statusData;
  c.ClientSends(Flap(2, 3, Snac(0x0001, 0x001E, 3, Tlv(0x001D, statusItem))));
  // Profile and away message (SNAC 2/4).
  c.ClientSends(Flap(2, 4,
                     Snac(0x0002, 0x0004, 4,
                          Tlv(0x0001, "text/aolrtf; charset=\"us-ascii\"") + Tlv(0x0002, "I like chess.") +
                              Tlv(0x0003, "text/aolrtf; charset=\"us-ascii\"") + Tlv(0x0004, "Back at two."))));
  // A buddy's arrival with its status text (SNAC 3/0xB).
  std::string arrival = ScreenName("123456789");
  Put16(arrival, 0);  // warning level
  Put16(arrival, 1);  // one TLV
  std::string buddyData;
  Put16(buddyData, 9);
  buddyData += "In a call";
  std::string buddyItem;
  Put16(buddyItem, 2);
  buddyItem += '\x04';
  buddyItem += static_cast<char>(buddyData.size());
  buddyItem += buddyData;
  arrival += Tlv(0x001D, buddyItem);
  c.ServerSends(Flap(2, 4, Snac(0x0003, 0x000B, 5, arrival)));
  c.Close();
}

}  // namespace prtc::samplegen
