// ICQ carried in HTTP: OSCAR frames in the HTTP proxy protocol's wrappers (monitor polling and
// data posts, with a frame cut across two messages in each direction), and the JSON web API.
#include <string>

#include "dialogues.h"

namespace prtc::samplegen {
namespace {

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

std::string ScreenName(const std::string& name) { return std::string(1, static_cast<char>(name.size())) + name; }

std::string Tlv(uint16_t type, const std::string& value) {
  std::string out;
  Put16(out, type);
  Put16(out, static_cast<uint16_t>(value.size()));
  return out + value;
}

std::string Frame(uint16_t sequence, uint16_t family, uint16_t subtype, const std::string& body) {
  std::string snac;
  Put16(snac, family);
  Put16(snac, subtype);
  Put16(snac, 0);
  Put16(snac, 0);
  Put16(snac, sequence);
  snac += body;
  std::string out = "*\x02";
  Put16(out, sequence);
  Put16(out, static_cast<uint16_t>(snac.size()));
  return out + snac;
}

// A channel-1 ICBM with an ASCII text: outgoing (4/6) or incoming (4/7).
std::string Message(uint16_t sequence, bool incoming, const std::string& party, const std::string& text) {
  std::string fragments = "\x05\x01";
  Put16(fragments, 1);
  fragments += "\x01\x01\x01";
  Put16(fragments, static_cast<uint16_t>(4 + text.size()));
  Put16(fragments, 0);
  Put16(fragments, 0);
  fragments += text;
  std::string body("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  Put16(body, 1);
  body += ScreenName(party);
  if (incoming) {
    Put16(body, 0);  // warning level
    Put16(body, 0);  // fixed TLVs
    return Frame(sequence, 0x0004, 0x0007, body + Tlv(0x0002, fragments));
  }
  return Frame(sequence, 0x0004, 0x0006, body + Tlv(0x0002, fragments) + Tlv(0x0006, ""));
}

// A data wrapper (type 5, 14-byte header) around FLAP frames.
std::string Wrapper(const std::string& data) {
  std::string out;
  Put16(out, static_cast<uint16_t>(12 + data.size()));
  Put16(out, 0x0443);
  Put16(out, 5);
  for (int i = 0; i < 4; ++i) Put16(out, 0);
  return out + data;
}

const std::string kProxyHead =
    "HTTP/1.1 200 OK\r\nContent-Type: aim/http\r\nServer: AIM HTTP/1.0 (aim_http_proxy)\r\n";
std::string ProxyResponse(const std::string& body) {
  return kProxyHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string Monitor(int seq) {
  return "GET /monitor?sid=4f1c2a&seq=" + std::to_string(seq) + " HTTP/1.1\r\nHost: 10.0.0.6\r\n\r\n";
}
std::string Post(int seq, const std::string& body) {
  return "POST /data?sid=4f1c2a&seq=" + std::to_string(seq) + " HTTP/1.1\r\nHost: 10.0.0.6\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

void WriteIcqHttpDialogue(CaptureBuilder& out) {
  auto c = out.Open({"10.0.0.1", 40080}, {"10.0.0.6", 80});
  // A poll answered with two wrappers, each with an incoming message.
  c.ClientSends(Monitor(1));
  c.ServerSends(ProxyResponse(Wrapper(Message(1, true, "123456789", "Are you there?")) +
                              Wrapper(Message(2, true, "123456789", "Call me back."))));
  // A posted message and the empty data-accepted response.
  c.ClientSends(Post(2, Wrapper(Message(1, false, "123456789", "Yes, calling now."))));
  c.ServerSends(ProxyResponse(""));
  // The next poll's answer ends inside a frame; the rest comes in the answer to the next poll.
  c.ClientSends(Monitor(3));
  const std::string split = Message(3, true, "123456789", "This message was cut by the end of a response.");
  c.ServerSends(ProxyResponse(Wrapper(Message(4, true, "123456789", "First.") + split.substr(0, 30))));
  c.ServerSends(ProxyResponse(Wrapper(split.substr(30))));
  // A posted frame cut across two posts; each is acknowledged.
  const std::string posted = Message(2, false, "123456789", "A long reply that the client posts in two parts.");
  c.ClientSends(Post(4, Wrapper(posted.substr(0, 40))));
  c.ServerSends(ProxyResponse(""));
  c.ClientSends(Post(5, Wrapper(posted.substr(40))));
  c.ServerSends(ProxyResponse(""));
  c.Close();
}

void WriteIcqWebApiDialogue(CaptureBuilder& out) {
  auto c = out.Open({"10.0.0.1", 40443}, {"10.0.0.7", 80});
  const std::string host = "Host: api.icq.net\r\n\r\n";
  auto response = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  c.ClientSends("GET /memberDir/update?set=aboutMe%3DI%20like%20chess&set=firstName%3DAnn&f=json HTTP/1.1\r\n" + host);
  c.ServerSends(response(R"(memberDirUpdate({"response":{"statusCode":200}}))"));
  c.ClientSends("GET /memberDir/get?t=123456789&f=json HTTP/1.1\r\n" + host);
  c.ServerSends(response(
      R"(GetMDir({"response":{"statusCode":200,"data":{"infoArray":[{"profile":{"firstName":"Bob",)"
      R"("lastName":"Stone","aboutMe":"Climber","homeAddress":[{"city":"Springfield"}]},)"
      R"("user":{"aimId":"123456789","displayName":"Bob S."}}]}}}))"));
  c.ClientSends("GET /lifestream/getAggregated?f=json HTTP/1.1\r\n" + host);
  c.ServerSends(response(
      R"(getLSFeeds({"response":{"data":{"activities":[{"user":{"aimId":"123456789",)"
      R"("serviceDisplayName":"ICQ","displayName":"Bob S.","serviceUser":"bob"},"title":"At the crag",)"
      R"("comments":[{"user":{"aimId":"55501","displayName":"Cat"},"comment":"Have fun!"}]}]}}}))"));
  c.ClientSends("GET /lifestream/addComment?comment=Be%20careful&id=1&f=json HTTP/1.1\r\n" + host);
  c.ServerSends(response(R"(addComment({"response":{"statusCode":200}}))"));
  c.Close();
}

}  // namespace prtc::samplegen
