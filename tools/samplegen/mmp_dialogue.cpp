#include <string>

#include "dialogues.h"

namespace prtc::samplegen {
namespace {

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A length-prefixed string (32-bit little-endian length).
std::string Lps(const std::string& bytes) {
  std::string out;
  Put32(out, static_cast<uint32_t>(bytes.size()));
  return out + bytes;
}

// ASCII text as UTF-16 little-endian.
std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// An MMP packet: 44-byte header (little-endian numbers), then the body.
std::string Mmp(uint32_t sequence, uint32_t service, const std::string& body) {
  std::string packet;
  Put32(packet, 0xDEADBEEF);
  Put32(packet, 0x00010013);  // protocol version
  Put32(packet, sequence);
  Put32(packet, service);
  Put32(packet, static_cast<uint32_t>(body.size()));
  Put32(packet, 0);  // sender address
  Put32(packet, 0);  // sender port
  packet += std::string(16, '\0');
  return packet + body;
}

constexpr uint32_t kHello = 0x1001;
constexpr uint32_t kHelloAck = 0x1002;
constexpr uint32_t kMessage = 0x1008;
constexpr uint32_t kMessageAck = 0x1009;

}  // namespace

void WriteMmpDialogue(CaptureBuilder& out) {
  auto c = out.Open({"10.0.0.1", 40020}, {"10.0.0.4", 2041});
  c.ClientSends(Mmp(1, kHello, ""));
  std::string timeout;
  Put32(timeout, 30);
  c.ServerSends(Mmp(1, kHelloAck, timeout));
  // MESSAGE: flags, recipient address, text (UTF-16LE).
  std::string message;
  Put32(message, 0);
  message += Lps("bob@mail.example") + Lps(Utf16Le("Are we meeting at noon?"));
  c.ClientSends(Mmp(2, kMessage, message));
  // MESSAGE ACKNOWLEDGE: message id, flags, sender address, text.
  std::string reply;
  Put32(reply, 7);
  Put32(reply, 0);
  reply += Lps("bob@mail.example") + Lps(Utf16Le("Yes, at noon in the lobby."));
  c.ServerSends(Mmp(3, kMessageAck, reply));
  c.Close();
}

}  // namespace prtc::samplegen
