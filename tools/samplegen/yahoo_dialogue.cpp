#include <string>
#include <utility>
#include <vector>

#include "dialogues.h"

namespace prtc::samplegen {
namespace {

// A YMSG packet: 20-byte header (big-endian numbers) and key/value pairs separated by C0 80.
std::string Ymsg(uint16_t service, const std::vector<std::pair<int, std::string>>& pairs) {
  std::string body;
  for (const auto& [key, value] : pairs) body += std::to_string(key) + "\xC0\x80" + value + "\xC0\x80";
  std::string packet = "YMSG";
  auto put16 = [&](uint16_t v) {
    packet += static_cast<char>(v >> 8);
    packet += static_cast<char>(v & 0xFF);
  };
  put16(16);  // version
  put16(0);   // vendor
  put16(static_cast<uint16_t>(body.size()));
  put16(service);
  packet += std::string("\0\0\0\0", 4);  // status
  packet += std::string("\0\0\x12\x34", 4);  // session id
  return packet + body;
}

constexpr uint16_t kAuth = 0x57;
constexpr uint16_t kMessage = 0x06;

}  // namespace

void WriteYahooDialogue(CaptureBuilder& out) {
  auto c = out.Open({"10.0.0.1", 40030}, {"10.0.0.5", 5050});
  c.ClientSends(Ymsg(kAuth, {{1, "alice"}}));
  c.ServerSends(Ymsg(kAuth, {{1, "alice"}, {94, "challenge"}}));
  c.ClientSends(Ymsg(kMessage, {{1, "alice"}, {5, "bob"}, {14, "Lunch at noon?"}}));
  c.ServerSends(Ymsg(kMessage, {{4, "bob"}, {5, "alice"}, {14, "Yes, noon is fine."}}));
  c.Close();
}

}  // namespace prtc::samplegen
