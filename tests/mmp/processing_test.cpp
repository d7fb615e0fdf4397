// The packet loop through the exported entry points: framing across chunks, holding back,
// malformed data, and the rewritten packets after a changing verdict.
#include <gtest/gtest.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include "im/normalise.h"
#include "mmp/field_format.h"
#include "mmp/services.h"
#include "tests/mmp/mmp_session.h"

namespace prtc::mmp {
namespace {

using namespace test;

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Cuts a delivered stream into packets; every packet must be complete and the stream must end
// with the last one.
std::vector<std::string> SplitPackets(std::string_view stream) {
  std::vector<std::string> packets;
  while (!stream.empty()) {
    PacketView view;
    EXPECT_EQ(CheckMmpPacket(Bytes(stream), uint32_t(stream.size()), &view, true), PacketCheck::kComplete);
    if (view.start == nullptr) break;
    const size_t length = kHeaderSize + view.header.bodyLength;
    packets.emplace_back(stream.substr(0, length));
    stream.remove_prefix(length);
  }
  return packets;
}

// The entries of a packet's body parsed with `format`, which must use the whole body.
std::vector<FieldEntry> BodyEntries(const std::string& packet, const char* format) {
  FieldEntries entries;
  uint32_t used = 0;
  const uint32_t bodySize = uint32_t(packet.size() - kHeaderSize);
  const FieldFormat fields{std::string_view(format)};
  EXPECT_TRUE(ParseFields(Bytes(packet) + kHeaderSize, bodySize, fields, entries, &used));
  EXPECT_EQ(used, bodySize);
  return std::vector<FieldEntry>(entries.begin(), entries.end());
}

std::string Inflate(std::string_view base64) {
  std::string compressed;
  bool error = false;
  Base64Decode(base64, compressed, error);
  EXPECT_FALSE(error);
  std::string out(65536, '\0');
  uLongf size = uLongf(out.size());
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, Bytes(compressed), uLong(compressed.size())),
            Z_OK);
  out.resize(size);
  return out;
}

std::set<std::string> Texts(const std::vector<host::ImRequest>& requests) {
  std::set<std::string> texts;
  for (const auto& r : requests)
    for (const auto& f : r.fields) texts.insert(f.name + "=" + f.text);
  return texts;
}

std::string ClientStream() {
  return Packet(kServiceLogin2, Lps("me@x") + Lps("pw") + U32(1) + Lps("S") + Lps(Utf16("Here"))) +
         Message(0, "bob@x", Utf16("first")) + Packet(0x1FFF, "opaque") +
         Packet(kServiceChangeStatus, U32(2) + Lps("S") + Lps(Utf16("Away"))) +
         Message(0, "bob@x", Utf16("second"));
}

TEST(MmpProcessing, PacketsSplitAtEveryPositionAreDeliveredWholeAndAnalysed) {
  const std::string stream = ClientStream();
  MmpSession whole;
  whole.Send(1, stream);
  const std::set<std::string> expected = Texts(whole.Requests());
  ASSERT_EQ(expected.size(), 4u);
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    MmpSession session;
    session.Send(1, std::string_view(stream).substr(0, cut));
    session.Send(1, std::string_view(stream).substr(cut));
    EXPECT_EQ(session.connection.Delivered(2), stream);
    EXPECT_EQ(session.connection.Delivered(1), "");
    EXPECT_EQ(Texts(session.Requests()), expected);
    EXPECT_EQ(session.Context().m_passCounter, 0);
  }
}

TEST(MmpProcessing, ProcessingStartsAtThePacketTheDetectionBytesCut) {
  // The host forwards the chunk detection answers on; a packet cut by it is framed from its
  // first byte, analysed once it is whole and not delivered again.
  const std::string stream = Hello() + Message(0, "bob@x", Utf16("first")) +
                             Message(0, "bob@x", Utf16("second"));
  prtc::test::ExpectDetectionCutFramedOnce(PRTC_HOST_API(mmp, prtc_piMmp), stream, Hello().size(),
                                     {"first", "second"});
}

TEST(MmpProcessing, CompletePacketsGoOnAndOnlyTheCutOneIsHeldBack) {
  MmpSession session;
  const std::string one = Message(0, "bob@x", Utf16("one"));
  const std::string two = Message(0, "bob@x", Utf16("two"));
  const std::string three = Message(0, "bob@x", Utf16("three"));
  session.Send(1, one + two + three.substr(0, 50));
  EXPECT_EQ(session.connection.Delivered(2), one + two);
  EXPECT_EQ(session.Requests().size(), 2u);
  // The rest of the cut packet, a byte at a time: nothing is looked at before it is whole.
  for (size_t i = 50; i + 1 < three.size(); ++i) session.Send(1, three.substr(i, 1));
  EXPECT_EQ(session.Requests().size(), 2u);
  session.Send(1, three.substr(three.size() - 1));
  EXPECT_EQ(session.connection.Delivered(2), one + two + three);
  // Each packet was analysed once.
  EXPECT_EQ(session.Requests().size(), 3u);
  EXPECT_EQ(session.Context().m_passCounter, 0);
}

TEST(MmpProcessing, MalformedPacketEndsTheLoopAndTheRestGoesOnUnchanged) {
  MmpSession session;
  const std::string first = Message(0, "bob@x", Utf16("first"));
  const std::string rest = Packet(0x2000, "") + Message(0, "bob@x", Utf16("unseen"));
  session.Send(1, first + rest);
  EXPECT_EQ(session.connection.Delivered(2), first + rest);
  EXPECT_EQ(Texts(session.Requests()), (std::set<std::string>{"Message Body=first"}));
  EXPECT_EQ(session.Context().m_passCounter, 1);
}

TEST(MmpProcessing, HugeAnnouncedPacketThatNeverArrivesIsStoppedByTheHoldBackCap) {
  MmpSession session(4096);
  std::string sent = Header(0x1FFF, 100000000);
  session.Send(1, sent);
  for (int i = 0; i < 5 && session.handle.state == host::ConnectionState::Processing; ++i) {
    const std::string chunk(1000, char('a' + i));
    session.Send(1, chunk);
    sent += chunk;
  }
  EXPECT_EQ(session.handle.state, host::ConnectionState::Detecting);
  EXPECT_EQ(session.connection.LastProcessMode(), prtc_pmExitProcessMode);
  EXPECT_EQ(session.connection.Delivered(2), sent);
  EXPECT_EQ(session.connection.Delivered(2, host::DeliverySource::Library), sent);
}

TEST(MmpProcessing, ServerPacketsGoToTheClient) {
  MmpSession session;
  const std::string ack = MessageAck(0, "alice@x", Utf16("hi"));
  session.Send(2, ack);
  EXPECT_EQ(session.connection.Delivered(1), ack);
  EXPECT_EQ(session.connection.Delivered(2), "");
}

// --- rewriting after a changing verdict ---

struct RewriteCase {
  const char* what;
  std::string from;
  std::string to;
};

TEST(MmpRewrite, Utf16MessageTextsGrowAndShrinkWithTheirLengths) {
  const std::vector<RewriteCase> cases = {
      {"longer", "world", "everyone out there"},
      {"shorter", "hello world", "hi"},
      {"non-ASCII", "world", "w\xC3\xB6rld \xE2\x82\xAC"},
      {"same size", "world", "WORLD"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    MmpSession session;
    session.policy->AddReplacement(c.from, c.to);
    const std::string message = Message(0, "bob@x", Utf16("hello world"));
    const std::string after = Message(0x100, "bob@x", Utf16("tail"));  // analysed, unchanged
    // The packets are worked on where the host has them; its chunk stays as it gave it.
    const std::string chunk = message + after;
    session.Send(1, chunk);
    EXPECT_EQ(chunk, message + after);
    std::string expectedText = "hello world";
    expectedText.replace(expectedText.find(c.from), c.from.size(), c.to);

    const std::vector<std::string> packets = SplitPackets(session.connection.Delivered(2));
    ASSERT_EQ(packets.size(), 2u);
    const std::vector<FieldEntry> entries = BodyEntries(packets[0], "U1S1S1");
    EXPECT_EQ(Utf8(entries[2].Text()), expectedText);
    EXPECT_EQ(packets[0], Message(0, "bob@x", Utf16(expectedText)));
    EXPECT_EQ(packets[1], after);
    EXPECT_EQ(session.Requests().size(), 2u);
  }
}

TEST(MmpRewrite, BlockedRtfIsRecompressedAndItsFlagCleared) {
  MmpSession session;
  session.policy->ReplaceText(1, "[blocked]");
  // The longer header: two words, two blocks and further bytes behind the text.
  const std::string tail = U32(7) + U32(8) + Lps("first block") + Lps("second") + "end";
  const uint32_t flags = kFlagRtfCompressed | 0x80;
  const std::string message = Message(flags, "bob@x", Utf16("plain"), RtfPayload("{\\rtf1 secret}", tail, 4));
  const std::string chunk = message;
  session.Send(1, chunk);
  EXPECT_EQ(chunk, message);  // the flag is cleared in the library's own copy

  const std::vector<host::ImRequest> requests = session.Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].fields.size(), 2u);
  EXPECT_EQ(requests[0].fields[1].text, "{\\rtf1 secret}");

  const std::vector<std::string> packets = SplitPackets(session.connection.Delivered(2));
  ASSERT_EQ(packets.size(), 1u);
  const std::vector<FieldEntry> entries = BodyEntries(packets[0], "U1S1S1S1");
  EXPECT_EQ(entries[0].number, flags & ~kFlagRtfCompressed);
  EXPECT_EQ(Utf8(entries[2].Text()), "plain");
  const std::string payload = Inflate(entries[3].Text());
  EXPECT_EQ(payload, U32(2) + Lps("[blocked]") + U32(7) + U32(8) + "end");
}

TEST(MmpRewrite, Base64TextsOfAuthorizationAndOfflineMessagesAreReEncoded) {
  {
    SCOPED_TRACE("authorization request");
    MmpSession session;
    session.policy->AddReplacement("add me", "add me to your list please");
    session.Send(1, Message(kFlagAuthorize, "bob@x", Base64Encode(U32(2) + Lps("Bob") + Lps(Utf16("add me")))));
    const std::vector<std::string> packets = SplitPackets(session.connection.Delivered(2));
    ASSERT_EQ(packets.size(), 1u);
    const std::vector<FieldEntry> entries = BodyEntries(packets[0], "U1S1S1");
    std::string decoded;
    bool error = false;
    Base64Decode(entries[2].Text(), decoded, error);
    EXPECT_EQ(decoded, U32(2) + Lps("Bob") + Lps(Utf16("add me to your list please")));
  }
  {
    SCOPED_TRACE("offline message");
    MmpSession session;
    session.policy->AddReplacement("later", "x");
    const std::string message = "From: carl@x\r\nContent-Type: text/plain\r\n\r\n" +
                                Base64Encode(Utf16("see you later")) + "\r\n--B--\r\n";
    session.Send(2, Packet(kServiceOfflineMessage, U32(1) + U32(2) + Lps(message)));
    const std::vector<std::string> packets = SplitPackets(session.connection.Delivered(1));
    ASSERT_EQ(packets.size(), 1u);
    const std::vector<FieldEntry> entries = BodyEntries(packets[0], "u1u1S1");
    EXPECT_EQ(entries[0].Text(), "From: carl@x\r\nContent-Type: text/plain\r\n\r\n" +
                                     Base64Encode(Utf16("see you x")) + "\n--B--\r\n");
  }
}

TEST(MmpRewrite, ContactListNickNamesKeepEveryEnclosingLength) {
  MmpSession session;
  session.policy->AddReplacement("Ann", "Annabelle");
  session.policy->AddReplacement("Lunch", "L");
  std::string body = U32(0) + U32(0) + Lps("us") + Lps("uussuussss");
  auto contact = [](std::string_view nick, std::string_view title) {
    return U32(0) + U32(0) + Lps("ann@x") + Lps(Utf16(nick)) + U32(0) + U32(1) + Lps("") + Lps("") +
           Lps(Utf16(title)) + Lps("");
  };
  session.Send(2, Packet(kServiceContactList2, body + contact("Ann", "Lunch")));
  const std::vector<std::string> packets = SplitPackets(session.connection.Delivered(1));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], Packet(kServiceContactList2, body + contact("Annabelle", "L")));
}

TEST(MmpRewrite, OddLengthUtf16TextIsReadAsWholeUnitsAndWrittenEven) {
  MmpSession session;
  session.policy->AddReplacement("hi", "hello");
  session.Send(1, Message(0, "bob@x", Utf16("hi") + "!"));  // a stray fifth byte
  ASSERT_EQ(session.Requests().size(), 1u);
  EXPECT_EQ(session.Requests()[0].fields[0].text, "hi");
  const std::vector<std::string> packets = SplitPackets(session.connection.Delivered(2));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], Message(0, "bob@x", Utf16("hello")));
}

TEST(MmpRewrite, OfflineMessageWithTheRtfPartFirstIsRebuiltInOrder) {
  MmpSession session;
  session.policy->AddReplacement("soon", "much later");
  const std::string rtf = RtfPayload("{\\rtf soon}");
  auto message = [](const std::string& rtfPart, const std::string& plainPart) {
    return "From: carl@x\r\nContent-Type: application/x-mrim-rtf\r\n\r\n" + rtfPart +
           "\r\n--B\r\nContent-Type: text/plain\r\n\r\n" + plainPart + "\r\n--B--\r\n";
  };
  session.Send(2, Packet(kServiceOfflineMessage, U32(1) + U32(2) + Lps(message(rtf, Base64Encode(Utf16("soon"))))));
  ASSERT_EQ(session.Requests().size(), 1u);
  ASSERT_EQ(session.Requests()[0].fields.size(), 2u);
  EXPECT_EQ(session.Requests()[0].fields[0].name, "Offline Message Body (RTF)");
  const std::vector<std::string> packets = SplitPackets(session.connection.Delivered(1));
  ASSERT_EQ(packets.size(), 1u);
  const std::vector<FieldEntry> entries = BodyEntries(packets[0], "u1u1S1");
  const std::string text(entries[0].Text());
  const size_t rtfStart = text.find("\r\n\r\n") + 4;
  const std::string newRtf = text.substr(rtfStart, text.find('\r', rtfStart) - rtfStart);
  EXPECT_EQ(Inflate(newRtf), U32(2) + Lps("{\\rtf much later}") + U32(4) + U32(0));
  EXPECT_NE(text.find("\r\n\r\n" + Base64Encode(Utf16("much later")) + "\n--B--"), std::string::npos);
}

}  // namespace
}  // namespace prtc::mmp
