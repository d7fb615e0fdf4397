// Segmentation of every protocol form: a stream of several units, cut at every byte offset
// (each split point once) and in 1-byte chunks, gives the host exactly the analysis requests
// of the same stream in one chunk (each unit once, in order), the verdicts applied once, and the
// same delivered bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "frame/entry_points.h"
#include "ftp/data_connection.h"
#include "ftp/prediction_base.h"
#include "host/callbacks.h"
#include "host/host.h"
#include "host/scripted_policy.h"
#include "tests/icq/icq_frames.h"
#include "tests/jabber/jabber_test_support.h"
#include "tests/mmp/mmp_packets.h"
#include "tests/yahoo/ymsg_packets.h"

namespace prtc {
namespace {

struct Chunk {
  int32_t direction;
  std::string bytes;
};

// One protocol form: the chunks that bring the connection into process mode (sent as they
// are), then the stream under test from one side.
struct FormCase {
  const char* form;
  host::ProtocolApi api;
  std::vector<Chunk> prologue;
  int32_t direction;
  std::string stream;
  // The receiving side's bytes from this offset on are one zlib stream the library re-encodes:
  // they are compared by what they inflate to (0: compared as they are).
  size_t compressedFrom = 0;
  std::optional<host::ConnectionInfo> info;
  // The host's rewrite applies (IM texts).
  bool rewrites = true;
  // An FTP data connection of this transfer mode: `stream` is what the server sends on it.
  int32_t ftpDataMode = -1;
  // Set while the form's framing is not resumable yet: the case is reported, not run.
  const char* notYet = nullptr;
};

// The lengthening rewrite whose single application the delivered bytes show.
constexpr const char* kFrom = "noon";
constexpr const char* kTo = "noon [checked]";

struct Observed {
  std::vector<std::string> requests;
  std::string delivered;  // to the stream's receiving side, from the stream on
  bool operator==(const Observed&) const = default;
};

void PrintTo(const Observed& o, std::ostream* out) {
  for (const std::string& r : o.requests) *out << "\n  " << r;
  *out << "\n  delivered " << o.delivered.size() << " bytes";
}

std::string Render(const host::AnalyzeEvent& event) {
  std::string out = "dir " + std::to_string(event.direction) + ":";
  if (event.kind == host::RecordKind::Ftp) {
    const host::FtpRequest& r = event.ftp;
    out += " ftp " + r.url + " kind " + std::to_string(r.blockKind) + " at " + std::to_string(r.fileOffset) +
           " [" + std::string(r.content.begin(), r.content.end()) + "]";
    return out;
  }
  out += " " + event.im.sender.text + " -> " + event.im.recipient.text;
  for (const host::ImField& f : event.im.fields) out += " | " + f.name + "=" + f.text;
  return out;
}

std::string Inflated(std::string_view bytes) {
  jabber::test::PeerInflater inflater;
  std::string text;
  EXPECT_TRUE(inflater.Feed(bytes, text));
  return text;
}

Observed Run(const FormCase& c, const std::vector<std::string_view>& pieces) {
  host::Host host(c.api);
  host::HostConnection connection;
  if (c.info) connection.SetConnectionInfo(*c.info);
  auto policy = std::make_shared<host::ScriptedPolicy>();
  policy->AddReplacement(kFrom, kTo);
  connection.SetPolicy(policy);
  Observed seen;
  const int32_t receiver = c.direction == 1 ? 2 : 1;
  size_t before = 0;
  size_t eventsBefore = 0;
  {
    host::ConnectionHandle handle = host.Connect(connection);
    for (const Chunk& chunk : c.prologue) host.Feed(handle, chunk.direction, chunk.bytes);
    EXPECT_EQ(handle.state, host::ConnectionState::Processing);
    before = connection.Delivered(receiver).size();
    eventsBefore = connection.Events().size();
    for (std::string_view piece : pieces) host.Feed(handle, c.direction, piece);
    EXPECT_EQ(handle.state, host::ConnectionState::Processing);
  }  // closed: what is still held back is delivered
  const std::vector<host::AnalyzeEvent> events = connection.Events();
  for (size_t i = eventsBefore; i < events.size(); ++i) seen.requests.push_back(Render(events[i]));
  const std::string delivered = connection.Delivered(receiver);
  if (c.compressedFrom != 0) {
    seen.delivered = Inflated(std::string_view(delivered).substr(c.compressedFrom));
  } else {
    seen.delivered = delivered.substr(before);
  }
  for (const std::string& v : connection.Violations()) ADD_FAILURE() << v;
  return seen;
}

// An FTP data connection bound to the prediction of a RETR, fed from the server; its content
// requests are rendered as one text (the blocks a file is cut into follow the chunks of stream
// mode), with a mark for every file offset that does not continue the content before.
Observed RunFtpData(const FormCase& c, const std::vector<std::string_view>& pieces) {
  constexpr const char* kServer = "10.0.0.5";
  constexpr uint16_t kPort = 40000;
  auto plugin = std::make_unique<ftp::FtpPluginContext>();
  ftp::PredictionHandle prediction = plugin->CreatePrediction(kServer, kPort);
  plugin->SetTransferParameters(prediction, ftp::kStructureFile, ftp::kTypeImage, c.ftpDataMode, 0);
  plugin->SetUrlAndOffset(prediction, -1, "10.0.0.5/pub/noon.bin");
  plugin->ActivatePrediction(prediction);
  host::HostConnection hostConnection;
  hostConnection.SetPolicy(std::make_shared<host::ScriptedPolicy>());
  std::unique_ptr<ftp::FtpDataConnection> connection =
      ftp::TryBindDataConnection(plugin.get(), &hostConnection, kServer, kPort, 0, 0, 0);
  EXPECT_NE(connection, nullptr);
  Observed seen;
  if (connection == nullptr) return seen;
  plugin->AddConnection(connection.get());
  int32_t id = -1;
  int32_t result = -1;
  frame::DetectEntry(connection.get(), 2, nullptr, 0, &id, &result, prtc_piFtp);
  EXPECT_EQ(result, prtc_dcProtocolDetected);
  for (std::string_view piece : pieces) {
    frame::ProcessEntry(connection.get(), 2, reinterpret_cast<const uint8_t*>(piece.data()),
                        uint32_t(piece.size()), &host::SendBackCallback, &host::AnalyzeCallback);
  }
  connection->Cleanup(2, &host::SendBackCallback, &host::AnalyzeCallback);
  connection.reset();
  prediction.Reset();
  std::string content;
  uint32_t offset = 0;
  std::string kinds;
  for (const host::FtpRequest& r : hostConnection.FtpRequests()) {
    if (r.blockKind == prtc_bkStart) {
      seen.requests.push_back("start " + r.url);
      continue;
    }
    if (r.fileOffset != offset) content += "<offset " + std::to_string(r.fileOffset) + ">";
    content.append(r.content.begin(), r.content.end());
    offset = r.fileOffset + uint32_t(r.content.size());
    if (r.blockKind == prtc_bkLast) kinds += "last ";
  }
  seen.requests.push_back("content [" + content + "]");
  seen.requests.push_back(kinds);
  seen.delivered = hostConnection.Delivered(1);
  for (const std::string& v : hostConnection.Violations()) ADD_FAILURE() << v;
  return seen;
}

Observed RunForm(const FormCase& c, const std::vector<std::string_view>& pieces) {
  return c.ftpDataMode >= 0 ? RunFtpData(c, pieces) : Run(c, pieces);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void CheckForm(const FormCase& c) {
  SCOPED_TRACE(c.form);
  const std::string_view stream = c.stream;
  const Observed whole = RunForm(c, {stream});
  // The reference itself: every unit analysed, the rewrite applied once per "noon" sent.
  ASSERT_GE(whole.requests.size(), 2u);
  if (c.compressedFrom == 0 && c.rewrites) {
    EXPECT_EQ(Count(whole.delivered, kTo), Count(c.stream, kFrom));
  }
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    const Observed split = RunForm(c, {stream.substr(0, cut), stream.substr(cut)});
    EXPECT_EQ(split, whole) << "cut at " << cut;
    if (split != whole) return;  // one report per form
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
  EXPECT_EQ(RunForm(c, bytes), whole) << "1-byte chunks";
}

std::vector<FormCase> Forms() {
  std::vector<FormCase> forms;
  {
    using namespace mmp::test;
    forms.push_back({"MMP", PRTC_HOST_API(mmp, prtc_piMmp), {{1, Hello()}}, 1,
                     Message(0, "bob@x", Utf16("lunch at noon?")) + Packet(0x1FFF, "opaque") +
                         Message(0, "bob@x", Utf16("noon is fine")) + Message(0, "ann@x", Utf16("bye"))});
  }
  {
    using yahoo::test::Ymsg;
    forms.push_back({"Yahoo", PRTC_HOST_API(yho, prtc_piYahoo), {{1, Ymsg(0x4C, {})}}, 2,
                     Ymsg(0x06, {{"5", "me"}, {"4", "pal"}, {"14", "lunch at noon?"}}) +
                         Ymsg(0x06, {{"5", "me"}, {"4", "pal"}, {"14", "noon is fine"}}) +
                         Ymsg(0x0B, {{"42", "ann@x"}, {"43", "Ann Lee"}, {"18", "Invoice"}})});
  }
  {
    using namespace icq::test;
    forms.push_back({"ICQ FLAP", PRTC_HOST_API(icq, prtc_piIcq), {{1, SnacFrame(0x0001, 0x0002, "")}}, 1,
                     OutgoingMessage("bob", "lunch at noon?") + OutgoingMessage("bob", "noon is fine") +
                         SnacFrame(0x0002, 0x0009, Tlv(0x0001, "Ann") + Tlv(0x0008, "Oslo"))});
  }
  {
    using namespace icq::test;
    auto odc2 = [](std::string_view payload) {
      std::string h = "ODC2" + Be16(76) + Be16(1) + Be16(6) + Be16(0);
      h += std::string(28 - h.size(), '\0') + Be32(uint32_t(payload.size()));
      h.resize(76, '\0');
      return h + std::string(payload);
    };
    forms.push_back({"ODC2", PRTC_HOST_API(icq, prtc_piIcq), {{1, odc2("")}}, 1,
                     odc2("<HTML>lunch at noon?</HTML>") + odc2("") + odc2("<HTML>noon is fine</HTML>")});
    auto wrapper = [](std::string_view data) {
      return Be16(uint32_t(14 + data.size() - 2)) + Be16(0x0443) + Be16(5) + Be16(0) + Be16(0) + Be16(0) +
             Be16(0) + std::string(data);
    };
    auto serverText = [](const std::string& text) {
      return SnacFrame(0x0013, 0x0019, Name("200") + Be16(uint32_t(text.size())) + text);
    };
    auto response = [](const std::string& body) {
      return "HTTP/1.1 200 OK\r\nContent-Type: aim/http\r\nServer: AIM HTTP/1.0 (aim_http_proxy)\r\n"
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    forms.push_back({"OSCAR over HTTP", PRTC_HOST_API(icq, prtc_piIcq),
                     {{1, "GET /monitor?sid=abc HTTP/1.1\r\nHost: h\r\n\r\n"}}, 2,
                     response(wrapper(serverText("lunch at noon?")) + wrapper(serverText("see you"))) +
                         response(wrapper(serverText("noon is fine")))});
    auto chunked = [](const std::string& body) {
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: aim/http\r\nServer: AIM HTTP/1.0 (aim_http_proxy)\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 20) {
        const std::string piece = body.substr(at, 20);
        char size[8];
        out += std::string(size, size_t(std::snprintf(size, sizeof size, "%zx", piece.size()))) + "\r\n" + piece + "\r\n";
      }
      return out + "0\r\n\r\n";
    };
    forms.push_back({"OSCAR over HTTP, chunked", PRTC_HOST_API(icq, prtc_piIcq),
                     {{1, "GET /monitor?sid=abc HTTP/1.1\r\nHost: h\r\n\r\n"}}, 2,
                     chunked(wrapper(serverText("lunch at noon?")) + wrapper(serverText("see you"))) +
                         response(wrapper(serverText("noon is fine")))});
    auto json = [](const std::string& body) {
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    forms.push_back(
        {"web API", PRTC_HOST_API(icq, prtc_piIcq),
         {{1, "GET /lifestream/addComment?comment=hi%20there&x=1 HTTP/1.1\r\nHost: api.icq.net\r\n\r\n"}}, 2,
         json(R"(GetMDir({"response":{"data":{"infoArray":[{"profile":{"firstName":"Bea","aboutMe":"at noon"}}]}}}))") +
             json(R"(GetMDir({"response":{"data":{"infoArray":[{"profile":{"firstName":"Noon","aboutMe":"me"}}]}}}))")});
  }
  {
    host::ConnectionInfo info;
    info.plainAddress = "10.0.0.5";
    info.plainPort = 21;
    info.processId = 4711;
    FormCase control{"FTP control", PRTC_HOST_API(ftp, prtc_piFtp),
                     {{2, "220 Welcome\r\n"}, {1, "USER anonymous\r\n"}, {2, "331 Password please\r\n"},
                      {1, "PASS x\r\n"}, {2, "230 Logged in\r\n"}},
                     1, "CWD pub/noon\r\nRETR noon.txt\r\nRETR other.txt\r\n"};
    control.info = info;
    control.rewrites = false;
    forms.push_back(control);
    using namespace jabber::test;
    const std::string stanzas =
        "<message from='ann@x/r' to='me@x'><body>lunch at noon? 1 > 0</body></message>\n"
        "<message from='bob@y' to='me@x' id='a>b'><body>noon is fine</body></message>"
        "<iq type='get' id='c'><!-- </iq> --><query xmlns='q'><![CDATA[ <y> ]]></query></iq>"
        "<presence from='carl@z'><status>away > there</status></presence>";
    forms.push_back({"Jabber", PRTC_HOST_API(jbr, prtc_piJabber), {{1, kClientHeader}}, 2, stanzas});
    const std::string compress =
        "<compress xmlns='http://jabber.org/protocol/compress'><method>zlib</method></compress>";
    PeerDeflater client;
    forms.push_back({"Jabber compressed", PRTC_HOST_API(jbr, prtc_piJabber),
                     {{1, kClientHeader}, {1, compress},
                      {2, "<compressed xmlns='http://jabber.org/protocol/compress'/>"}},
                     1,
                     // A "<" that is no markup: a compressed stream stays in process mode and
                     // frames again from that byte, wherever the chunks were cut.
                     client.Chunk("<message to='ann@x'><body>lunch at noon? 1 > 0</body></message>"
                                  "<message to='x@y'><3 <message to='bob@y'><body>noon is fine</body>"
                                  "</message><presence/>"),
                     std::string(kClientHeader).size() + compress.size()});
  }
  {
    auto block = [](uint8_t descriptor, const std::string& data) {
      return std::string(1, char(descriptor)) + char(data.size() >> 8) + char(data.size() & 0xFF) + data;
    };
    const std::string file = "lunch at noon?\nnoon is fine\nsee you\n";
    auto form = [](const char* name, int32_t mode, std::string wire) {
      FormCase c{name, PRTC_HOST_API(ftp, prtc_piFtp), {}, 2, std::move(wire)};
      c.ftpDataMode = mode;
      c.rewrites = false;
      return c;
    };
    forms.push_back(form("FTP data stream", ftp::kModeStream, file));
    forms.push_back(form("FTP data block", ftp::kModeBlock,
                         block(0, file.substr(0, 15)) + block(0x10, "M1") + block(0, file.substr(15, 13)) +
                             block(0x40, file.substr(28))));
    // Compressed mode: a run of plain bytes, a repeat of 'z', a run of fillers, end of file.
    forms.push_back(form("FTP data compressed", ftp::kModeCompressed,
                         std::string(1, char(file.size())) + file + std::string("\x83z\xC4", 3) +
                             block(0x40, "")));
    std::string deflated(256, '\0');
    uLongf size = uLongf(deflated.size());
    compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(file.data()),
             uLong(file.size()));
    deflated.resize(size);
    forms.push_back(form("FTP data deflate", ftp::kModeDeflate, deflated));
  }
  return forms;
}

TEST(EveryForm, EachUnitIsAnalysedOnceWhereverTheStreamIsCut) {
  for (const FormCase& c : Forms()) {
    if (c.notYet != nullptr) {
      std::printf("[ NOT YET  ] %s: %s\n", c.form, c.notYet);
      continue;
    }
    CheckForm(c);
  }
}

}  // namespace
}  // namespace prtc
