#include <string>

#include "dialogues.h"

namespace prtc::samplegen {
namespace {

// Reproducible bytes (a linear congruential generator; the benchmark needs volume, not entropy).
std::string Bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t state = seed;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

constexpr size_t kFileBytes = 8u << 20;
constexpr size_t kOpaqueBytes = 2u << 20;
constexpr int kChatMessages = 200;

}  // namespace

void WriteBenchmarkCapture(CaptureBuilder& out, uint64_t megabytes) {
  const uint64_t target = megabytes << 20;
  uint64_t written = 0;
  for (uint16_t round = 0; written < target; ++round) {
    const uint16_t base = static_cast<uint16_t>(20000 + (round % 2000) * 8);
    const std::string client = "10.1." + std::to_string(round / 250) + "." + std::to_string(round % 250 + 1);

    // FTP: log-in and one passive download.
    auto control = out.Open({client, base}, {"10.2.0.1", 21});
    control.ServerSends("220 benchmark FTP server\r\n");
    control.ClientSends("USER bench\r\n");
    control.ServerSends("331 Password required\r\n");
    control.ClientSends("PASS bench\r\n");
    control.ServerSends("230 Logged in\r\n");
    control.ClientSends("TYPE I\r\n");
    control.ServerSends("200 Type set to I\r\n");
    control.ClientSends("PASV\r\n");
    const uint16_t dataPort = static_cast<uint16_t>(30000 + round % 30000);
    control.ServerSends("227 Entering Passive Mode (10,2,0,1," + std::to_string(dataPort / 256) +
                        "," + std::to_string(dataPort % 256) + ")\r\n");
    {
      auto data = out.Open({client, static_cast<uint16_t>(base + 1)}, {"10.2.0.1", dataPort});
      control.ClientSends("RETR file" + std::to_string(round) + ".bin\r\n");
      control.ServerSends("150 Opening BINARY mode data connection\r\n");
      data.ServerSends(Bytes(kFileBytes, round));
      data.Close(true);
    }
    control.ServerSends("226 Transfer complete\r\n");
    control.ClientSends("QUIT\r\n");
    control.ServerSends("221 Goodbye\r\n");
    control.Close(true);
    written += kFileBytes;

    // Jabber: a chat.
    auto chat = out.Open({client, static_cast<uint16_t>(base + 2)}, {"10.2.0.2", 5222});
    chat.ClientSends(
        "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
        "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>");
    chat.ServerSends(
        "<?xml version='1.0'?><stream:stream from='example.org' id='b" + std::to_string(round) +
        "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "version='1.0'><stream:features/>");
    for (int i = 0; i < kChatMessages; ++i) {
      const std::string body = "<message to='bob@example.org' type='chat'><body>message " +
                               std::to_string(i) + " of the benchmark chat</body></message>";
      chat.ClientSends(body);
      written += body.size();
    }
    chat.Close();

    // Something no protocol knows.
    auto opaque = out.Open({client, static_cast<uint16_t>(base + 3)}, {"10.2.0.3", 8000});
    opaque.ClientSends(Bytes(kOpaqueBytes, round + 7));
    opaque.Close();
    written += kOpaqueBytes;
  }
}

void WriteFtpBenchmarkCapture(CaptureBuilder& out, uint64_t megabytes) {
  const uint64_t target = megabytes << 20;
  for (uint32_t round = 1; out.PayloadBytes() < target; ++round) {
    out.SetClientVariant(round);
    WriteFtpDialogue(out);
    WriteFtpDownloadSession(out, round);
  }
  out.SetClientVariant(0);
}

void WriteImBenchmarkCapture(CaptureBuilder& out, uint64_t megabytes) {
  const uint64_t target = megabytes << 20;
  for (uint32_t round = 1; out.PayloadBytes() < target; ++round) {
    out.SetClientVariant(round);
    WriteIcqDialogue(out);
    WriteIcqHttpDialogue(out);
    WriteIcqWebApiDialogue(out);
    WriteMmpDialogue(out);
    WriteYahooDialogue(out);
    WriteJabberDialogue(out);
    auto chat = out.Open({"10.0.0.1", 40011}, {"10.0.0.3", 5222});
    chat.ClientSends(
        "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
        "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>");
    chat.ServerSends(
        "<?xml version='1.0'?><stream:stream from='example.org' id='c" + std::to_string(round) +
        "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "version='1.0'><stream:features/>");
    for (int i = 0; i < kChatMessages; ++i) {
      chat.Send(i % 2 == 0, "<message to='bob@example.org' type='chat'><body>message " +
                                std::to_string(i) + " of chat " + std::to_string(round) +
                                "</body></message>");
    }
    chat.Close();
  }
  out.SetClientVariant(0);
}

}  // namespace prtc::samplegen
