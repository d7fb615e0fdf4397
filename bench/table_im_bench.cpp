// The instant-messaging rows of the workload table: ICQ, Jabber, MMP and Yahoo packets through
// the exported entry points of a recognised connection, each with a host that lets everything
// pass (verdict 0) and with one that changes the first text of every request (verdict 1, so the
// packet is re-encoded and rebuilt). Every process call carries one packet unless a row says
// otherwise.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "frame/wire_reader.h"
#include "platform/utf.h"
#include "prtc/prtc.h"
#include "tests/jabber/jabber_test_support.h"

namespace {

using prtc::bench::RegisterTableWorkload;

int32_t PRTC_CALL NoopSendBack(void*, uint32_t, int32_t, const uint8_t* data, uint32_t, uint32_t) {
  benchmark::DoNotOptimize(data);
  return 0;
}


int32_t PRTC_CALL NoopAnalyze(void*, int32_t, void* record, uint32_t, uint32_t) {
  benchmark::DoNotOptimize(record);
  return 0;
}

// Changes one letter of the request's first text (same length) and says so.
int32_t PRTC_CALL RewriteAnalyze(void*, int32_t, void* record, uint32_t, uint32_t) {
  auto* block = static_cast<SAnalyzeBlock3*>(record);
  if (std::memcmp(block->tag, "\0SAnalyzeBlock3", 15) != 0 || block->count == 0) return 0;
  uint8_t* text = block->texts[0];
  if (text == nullptr || text[0] == 0) return 0;
  text[0] = text[0] == 'X' ? 'Y' : 'X';
  return 1;
}

Analyze HostOf(const std::string& host) { return host == "rewrite" ? &RewriteAnalyze : &NoopAnalyze; }

// The six entry points of one protocol.
struct Api {
  decltype(&prtc_mmp_Init) init;
  decltype(&prtc_mmp_Done) done;
  decltype(&prtc_mmp_ConnectionInit) connectionInit;
  decltype(&prtc_mmp_ConnectionDetect) detect;
  decltype(&prtc_mmp_ConnectionProcess) process;
  decltype(&prtc_mmp_ConnectionDone) connectionDone;
};
#define PRTC_BENCH_API(p)                                                                            \
  Api {                                                                                              \
    prtc_##p##_Init, prtc_##p##_Done, prtc_##p##_ConnectionInit, prtc_##p##_ConnectionDetect,        \
        prtc_##p##_ConnectionProcess, prtc_##p##_ConnectionDone                                      \
  }

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One connection recognised by its first client chunk.
class Connection {
 public:
  Connection(const Api& api, const std::string& first, Analyze analyze) : m_api(api), m_analyze(analyze) {
    m_api.init(nullptr, &m_plugin, nullptr);
    Open(first);
  }
  ~Connection() {
    Close();
    m_api.done(m_plugin);
  }
  void Open(const std::string& first) {
    m_api.connectionInit(m_plugin, this, nullptr, &m_connection);
    int32_t id = 0;
    int32_t result = 0;
    m_api.detect(m_connection, 1, Bytes(first), uint32_t(first.size()), &id, &result);
  }
  void Close() { m_api.connectionDone(m_connection, &NoopSendBack, &NoopAnalyze); }
  void Process(int32_t direction, const std::string& chunk) {
    m_api.process(m_connection, direction, Bytes(chunk), uint32_t(chunk.size()), &NoopSendBack, m_analyze);
  }

 private:
  Api m_api;
  Analyze m_analyze;
  void* m_plugin = nullptr;
  void* m_connection = nullptr;
};

// A row whose step is one process call of `packet` in `direction`; `target` is the ratio to
// memcpy the no-op row should reach (0: none).
void RegisterPacketRow(const std::string& protocol, const std::string& workload, const std::string& unit,
                       const Api& api, const std::string& first, int32_t direction, const std::string& packet,
                       double items = 1, double target = 0) {
  for (const std::string host : {"no-op", "rewrite"}) {
    RegisterTableWorkload(protocol, workload, host, unit, packet.size(), items, packet.size(), [=] {
      auto connection = std::make_shared<Connection>(api, first, HostOf(host));
      return [=] { connection->Process(direction, packet); };
    }).target = host == "no-op" ? target : 0;
  }
}

// A row whose step is a client request and the server's response, one call each.
void RegisterExchangeRow(const std::string& protocol, const std::string& workload, const std::string& unit,
                         const Api& api, const std::string& first, const std::string& request,
                         const std::string& response, double items) {
  for (const std::string host : {"no-op", "rewrite"}) {
    const std::size_t bytes = request.size() + response.size();
    RegisterTableWorkload(protocol, workload, host, unit, bytes, items, bytes / 2, [=] {
      auto connection = std::make_shared<Connection>(api, first, HostOf(host));
      return [=] {
        connection->Process(1, request);
        connection->Process(2, response);
      };
    });
  }
}

// A text of exactly `size` bytes of words.
std::string Words(std::size_t size) {
  const std::string words = "Are we still meeting at noon tomorrow? I will bring the slides. ";
  std::string out;
  while (out.size() < size) out += words[out.size() % words.size()];
  return out;
}

// ---- ICQ (OSCAR FLAP frames) ----
std::string U8(uint32_t v) { return std::string(1, char(v & 0xFF)); }
std::string Be16(uint32_t v) { return U8(v >> 8) + U8(v); }
std::string Tlv(uint16_t type, const std::string& value) { return Be16(type) + Be16(uint32_t(value.size())) + value; }
std::string SnacFrame(uint16_t family, uint16_t subtype, const std::string& body) {
  const std::string snac = Be16(family) + Be16(subtype) + Be16(0) + Be16(0) + Be16(0) + body;
  return "*" + U8(2) + Be16(1) + Be16(uint32_t(snac.size())) + snac;
}
// An outgoing channel-1 ICBM: capabilities fragment and text fragment.
std::string IcqMessage(const std::string& text) {
  const std::string fragments = U8(5) + U8(1) + Be16(1) + U8(1) + U8(1) + U8(1) + Be16(uint32_t(text.size() + 4)) +
                                Be16(0) + Be16(0) + text;
  return SnacFrame(0x0004, 0x0006, "CKCKCK01" + Be16(1) + U8(9) + "123456789" + Tlv(0x0002, fragments) + Tlv(0x0006, ""));
}
// A user-info reply: user block with status, away message and profile.
std::string IcqUserInfo(const std::string& profile) {
  const std::string status = Be16(2) + U8(0) + U8(6) + Be16(4) + "busy";
  return SnacFrame(0x0002, 0x0006, U8(8) + "12345678" + Be16(0) + Be16(2) + Tlv(0x0001, Be16(0)) +
                                       Tlv(0x001D, status) + Tlv(0x0004, "Out for lunch, back at two") +
                                       Tlv(0x0002, profile));
}

// OSCAR in the HTTP proxy protocol: a data wrapper (type 5) around FLAP frames, the monitor
// poll and the proxy's response.
std::string IcqIncomingMessage(const std::string& text) {
  const std::string fragments = U8(5) + U8(1) + Be16(1) + U8(1) + U8(1) + U8(1) + Be16(uint32_t(text.size() + 4)) +
                                Be16(0) + Be16(0) + text;
  return SnacFrame(0x0004, 0x0007, "CKCKCK01" + Be16(1) + U8(9) + "123456789" + Be16(0) + Be16(0) +
                                       Tlv(0x0002, fragments));
}
std::string HttpWrapper(const std::string& frames) {
  return Be16(uint32_t(12 + frames.size())) + Be16(0x0443) + Be16(5) + std::string(8, '\0') + frames;
}
std::string Monitor() { return "GET /monitor?sid=4f1c2a&seq=1 HTTP/1.1\r\nHost: 10.0.0.6\r\n\r\n"; }
std::string ProxyResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: aim/http\r\nServer: AIM HTTP/1.0 (aim_http_proxy)\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
// ---- MMP ----
std::string U32(uint32_t v) {
  std::string out(4, '\0');
  prtc::StoreU32(reinterpret_cast<uint8_t*>(out.data()), v, prtc::ByteOrder::kLittle);
  return out;
}
std::string Lps(const std::string& bytes) { return U32(uint32_t(bytes.size())) + bytes; }
std::string Utf16(const std::string& text) { return prtc::platform::Utf8ToUtf16LeBytes(text.data(), text.size()); }
std::string MmpPacket(uint32_t service, const std::string& body) {
  return U32(0xDEADBEEF) + U32(0x00010013) + U32(1) + U32(service) + U32(uint32_t(body.size())) +
         std::string(24, '\0') + body;
}
std::string MmpMessage(const std::string& text) {
  return MmpPacket(0x1008, U32(0) + Lps("bob@example.org") + Lps(Utf16(text)));
}
// CONTACT_LIST2 with two groups and `count` contacts.
std::string MmpContactList(int count) {
  std::string body = U32(0) + U32(2) + Lps("us") + Lps("uussuussssusuuus");
  body += U32(0) + Lps(Utf16("Friends")) + U32(0) + Lps(Utf16("Work"));
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    body += U32(0) + U32(i % 2) + Lps("contact" + n + "@mail.example") + Lps(Utf16("Contact " + n)) + U32(0) +
            U32(1) + Lps("") + Lps("") + Lps(Utf16("At work")) + Lps("") + U32(0) + Lps("agent") + U32(0) +
            U32(0) + U32(0) + Lps(Utf16("Hiking this weekend"));
  }
  return MmpPacket(0x1037, body);
}

// ---- Yahoo (YMSG) ----
const std::string kSep = "\xC0\x80";
std::string Ymsg(uint16_t service, const std::string& body) {
  std::string out = "YMSG";
  out += std::string("\x00\x10\x00\x00", 4);
  out.push_back(char(body.size() >> 8));
  out.push_back(char(body.size() & 0xFF));
  out.push_back(char(service >> 8));
  out.push_back(char(service & 0xFF));
  out += std::string(8, '\0');
  return out + body;
}
std::string Pair(const std::string& key, const std::string& value) { return key + kSep + value + kSep; }
std::string YahooMessage(const std::string& text) {
  return Ymsg(0x06, Pair("1", "alice_w") + Pair("5", "bob_k") + Pair("97", "1") + Pair("14", text) +
                        Pair("63", ";0") + Pair("64", "0"));
}
// A LIST packet naming `count` contacts (first and last names).
std::string YahooContactList(int count) {
  std::string body = Pair("1", "alice_w");
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    body += Pair("7", "contact" + n) + Pair("216", "First" + n) + Pair("254", "Last" + n);
  }
  return Ymsg(0x55, body);
}

// ---- Jabber ----
const std::string kClientHeader =
    "<?xml version='1.0' ?><stream:stream to='example.com' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
std::string JabberMessage(const std::string& text) {
  return "<message from='alice@example.com/home' to='bob@example.net' type='chat' id='m42'><body>" + text +
         "</body><active xmlns='http://jabber.org/protocol/chatstates'/></message>";
}
std::string JabberRoster(int count) {
  std::string out = "<iq type='result' id='roster1' to='alice@example.com/home'><query xmlns='jabber:iq:roster'>";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    out += "<item jid='contact" + n + "@example.net' name='Contact " + n +
           "' subscription='both'><group>Friends</group></item>";
  }
  return out + "</query></iq>";
}

// A compressed session per iteration: connection, negotiation, the restarted stream and
// `messages` compressed message stanzas from the client, one per call.
void RegisterCompressedSession(int messages) {
  const Api api = PRTC_BENCH_API(jbr);
  prtc::jabber::test::PeerDeflater peer;
  std::vector<std::string> chunks{peer.Chunk(kClientHeader)};
  std::size_t bytes = chunks[0].size();
  for (int i = 0; i < messages; ++i) {
    chunks.push_back(peer.Chunk(JabberMessage(Words(60 + i % 40))));
    bytes += chunks.back().size();
  }
  const std::string request =
      "<compress xmlns='http://jabber.org/protocol/compress'><method>zlib</method></compress>";
  const std::string confirmation = "<compressed xmlns='http://jabber.org/protocol/compress'/>";
  for (const std::string host : {"no-op", "rewrite"}) {
    RegisterTableWorkload("Jabber", "compressed session, " + std::to_string(messages) + " messages", host,
                          "stanzas", bytes, messages, bytes / chunks.size(), [=] {
                            return [=] {
                              Connection connection(api, kClientHeader, HostOf(host));
                              connection.Process(1, request);
                              connection.Process(2, confirmation);
                              for (const std::string& chunk : chunks) connection.Process(1, chunk);
                            };
                          })
        .target = host == "no-op" ? 0.005 : 0;
  }
}

[[maybe_unused]] const bool kRegistered = [] {
  const Api icq = PRTC_BENCH_API(icq);
  const std::string icqStart = SnacFrame(0x0001, 0x0002, "");
  const std::string icqMessage = IcqMessage(Words(130));
  RegisterPacketRow("ICQ", "FLAP message frame " + std::to_string(icqMessage.size()) + " B", "packets", icq,
                    icqStart, 1, icqMessage, 1, 0.05);
  const std::string icqInfo = IcqUserInfo(Words(400));
  RegisterPacketRow("ICQ", "user-info reply " + std::to_string(icqInfo.size()) + " B", "packets", icq, icqStart, 2,
                    icqInfo);

  RegisterExchangeRow("ICQ", "OSCAR over HTTP: poll, 4 messages", "packets", icq, Monitor(), Monitor(),
                      ProxyResponse(HttpWrapper(IcqIncomingMessage(Words(60)) + IcqIncomingMessage(Words(70))) +
                                    HttpWrapper(IcqIncomingMessage(Words(80)) + IcqIncomingMessage(Words(90)))),
                      4);

  const Api mmp = PRTC_BENCH_API(mmp);
  const std::string mmpHello = MmpPacket(0x1001, "");
  const std::string mmpMessage = MmpMessage(Words(66));
  RegisterPacketRow("MMP", "message packet " + std::to_string(mmpMessage.size()) + " B", "packets", mmp, mmpHello, 1,
                    mmpMessage, 1, 0.05);
  RegisterPacketRow("MMP", "contact list, 50 contacts", "contacts", mmp, mmpHello, 2, MmpContactList(50), 50);

  const Api yahoo = PRTC_BENCH_API(yho);
  const std::string yahooHello = Ymsg(0x4C, "");
  const std::string yahooMessage = YahooMessage(Words(140));
  RegisterPacketRow("Yahoo", "message packet " + std::to_string(yahooMessage.size()) + " B", "packets", yahoo,
                    yahooHello, 1, yahooMessage, 1, 0.05);
  RegisterPacketRow("Yahoo", "contact list, 50 contacts", "contacts", yahoo, yahooHello, 2, YahooContactList(50), 50);

  const Api jabber = PRTC_BENCH_API(jbr);
  const std::string jabberMessage = JabberMessage(Words(80));
  RegisterPacketRow("Jabber", "message stanza " + std::to_string(jabberMessage.size()) + " B", "stanzas", jabber,
                    kClientHeader, 1, jabberMessage, 1, 0.02);
  RegisterPacketRow("Jabber", "roster result, 50 items", "items", jabber, kClientHeader, 2, JabberRoster(50), 50);
  RegisterPacketRow("Jabber", "large message 64 KiB", "stanzas", jabber, kClientHeader, 1,
                    JabberMessage(Words(65536 - JabberMessage("").size())));
  RegisterCompressedSession(100);
  return true;
}();

}  // namespace
