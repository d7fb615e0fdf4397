// A hostile peer's worst cases per protocol: an announced length that never arrives, a text
// or line that never ends, deep nesting, many tiny frames, and whole sessions one byte per
// chunk. Memory of the connection (peak live bytes of the library on the driving thread) stays
// under the two sides' hold-back caps plus the documented constant, and no byte is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame/plugin_context.h"
#include "ftp/prediction_base.h"
#include "mmp/packet.h"
#include "tests/hardening/session_driver.h"
#include "tests/icq/icq_frames.h"
#include "tests/jabber/jabber_test_support.h"
#include "tests/mmp/mmp_packets.h"
#include "tests/support/failing_allocator.h"
#include "tests/yahoo/ymsg_packets.h"

namespace prtc::hardening {
namespace {

using namespace std::string_literals;

constexpr uint32_t kCap = 256 * 1024;
constexpr uint32_t kBigCap = 4 * 1024 * 1024;
// Beyond the caps: the main buffer of a call, an analysis request, fixed per-protocol state.
constexpr int64_t kConstant = 1 << 20;

struct Attack {
  std::string name;
  host::ProtocolApi api;
  std::optional<host::ConnectionInfo> info;
  std::vector<Chunk> prefix;  // brings the connection into process mode
  int32_t direction = 1;
  std::string chunk;          // sent `count` times
  size_t count = 0;
  bool givesUp = false;       // the connection leaves process mode
  uint32_t cap = kCap;        // the cap that applies (FTP control: its own)
  std::string otherChunk;     // when set, sent from the other side after each chunk
};

host::ConnectionInfo FtpInfo() {
  host::ConnectionInfo info;
  info.plainAddress = "10.0.0.5";
  info.plainPort = 21;
  return info;
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<Attack> Attacks() {
  using icq::test::Flap;
  using icq::test::SnacFrame;
  const host::ProtocolApi icq = PRTC_HOST_API(icq, prtc_piIcq);
  const host::ProtocolApi jabber = PRTC_HOST_API(jbr, prtc_piJabber);
  const host::ProtocolApi mmp = PRTC_HOST_API(mmp, prtc_piMmp);
  const host::ProtocolApi yahoo = PRTC_HOST_API(yho, prtc_piYahoo);
  const host::ProtocolApi ftp = PRTC_HOST_API(ftp, prtc_piFtp);
  const std::vector<Chunk> icqStart = {{1, SnacFrame(0x0001, 0x0002, "")}};
  const std::vector<Chunk> jabberStart = {{1, jabber::test::kClientHeader}};
  const std::vector<Chunk> mmpStart = {{1, mmp::test::Hello()}};
  const std::vector<Chunk> yahooStart = {{1, yahoo::test::Ymsg(0x4C, {})}};
  const std::vector<Chunk> ftpStart = {{2, "220 Hi\r\n"}, {1, "USER a\r\n"}, {2, "331 P\r\n"}};
  const std::string kilo(1000, 'a');
  const std::string piece(64 * 1024, 'a');
  std::vector<Attack> out = {
      // An announced length that never arrives.
      {"mmp_announced_length_never_arrives", mmp, {}, mmpStart, 1,
       mmp::test::Header(mmp::kServiceMessage, 0x7FFFFFF0) + kilo, 400, true},
      {"yahoo_announced_length_never_arrives", yahoo, {}, yahooStart, 1,
       yahoo::test::RawPacket(0x06, kilo, 0xFFFF), 400},
      {"icq_announced_length_never_arrives", icq, {}, icqStart, 1,
       "*\x02\x00\x01\xFF\xFF"s + kilo, 400},
      {"jabber_text_never_ends", jabber, {}, jabberStart, 1, "<message><body>" + kilo, 400, true},
      // The FTP control cap bounds one line: a longer line goes on unparsed, in process mode.
      {"ftp_line_never_ends", ftp, FtpInfo(), ftpStart, 1, "RETR " + kilo, 100, false,
       ftp::kControlHoldBackCap},
      {"ftp_reply_never_ends", ftp, FtpInfo(), ftpStart, 2, "230-" + kilo, 100, false,
       ftp::kControlHoldBackCap},
      // Deep nesting.
      {"jabber_deep_nesting", jabber, {}, jabberStart, 2, Repeat("<a>", 333), 400, true},
      // Each stanza too deep to parse goes on unanalysed; the stanzas around it are analysed.
      {"jabber_deep_nesting_closed", jabber, {}, jabberStart, 2,
       Repeat("<a>", 400) + "<body>x</body>" + Repeat("</a>", 400), 200, false},
      {"icq_nested_rendezvous", icq, {}, icqStart, 2,
       icq::test::IncomingRendezvous("1", icq::test::kServerRelayCap,
                                     Repeat(icq::test::Tlv(0x2711, icq::test::Tlv(0x2711, "x")), 300)),
       100},
      // Many tiny frames.
      {"mmp_many_tiny_packets", mmp, {}, mmpStart, 2, Repeat(mmp::test::Hello(), 500), 200},
      // Keep-alive frames carry nothing to analyse: calls of them alone are undecided, and the
      // outcome rule gives the connection up after 21 in a row.
      {"icq_many_tiny_frames", icq, {}, icqStart, 2, Repeat(Flap(5, ""), 1000), 200, true},
      {"yahoo_many_tiny_packets", yahoo, {}, yahooStart, 2, Repeat(yahoo::test::Ymsg(0x4C, {}), 1000), 200},
      {"jabber_many_tiny_stanzas", jabber, {}, jabberStart, 2, Repeat("<presence/>", 1000), 200},
      {"ftp_many_tiny_lines", ftp, FtpInfo(), ftpStart, 1, Repeat("NOOP\r\n", 1000), 100, false,
       ftp::kControlHoldBackCap},
      // Both sides hostile at once, with a cap well above the constant: each side holds back
      // up to the cap (64 KiB chunks, 70 of them pass it).
      {"mmp_both_sides_announce_lengths", mmp, {}, mmpStart, 1,
       mmp::test::Header(mmp::kServiceMessage, 0x7FFFFFF0) + piece, 70, true, kBigCap,
       mmp::test::Header(mmp::kServiceMessageAck, 0x7FFFFFF0) + piece},
      {"jabber_both_texts_never_end", jabber, {}, jabberStart, 1, "<message><body>" + piece, 70, true,
       kBigCap, "<message><body>" + piece},
      {"ftp_both_lines_never_end", ftp, FtpInfo(), ftpStart, 1, "RETR " + piece, 70, false, kBigCap,
       "230-" + piece},
  };
  return out;
}

class BoundedResources : public testing::TestWithParam<Attack> {};

TEST_P(BoundedResources, HostilePeer) {
  const Attack& attack = GetParam();
  Plugin plugin(attack.api);
  static_cast<PluginContext*>(plugin.Context())->m_holdBackCap = attack.cap == kBigCap ? kBigCap : kCap;
  if (attack.api.protocolId == prtc_piFtp) {
    static_cast<ftp::FtpPluginContext*>(static_cast<PluginContext*>(plugin.Context()))->m_controlHoldBackCap =
        attack.cap;
  }
  host::HostConnection hc;
  hc.SetRecording(host::HostConnection::Recording::CountsOnly);
  hc.SetPolicy(std::make_shared<host::ScriptedPolicy>());
  if (attack.info) hc.SetConnectionInfo(*attack.info);
  uint64_t sent[3] = {};
  {
    Connection c(plugin, hc);
    for (const Chunk& chunk : attack.prefix) {
      sent[chunk.direction == 1 ? 2 : 1] += chunk.bytes.size();
      c.Feed(chunk.direction, chunk.bytes);
    }
    ASSERT_EQ(c.State(), DriverState::Processing);
    const int64_t baseline = test::LiveBytes();
    test::ResetPeakLiveBytes();
    bool gaveUp = false;
    const int32_t other = attack.direction == 1 ? 2 : 1;
    for (size_t i = 0; i < attack.count; ++i) {
      c.Feed(attack.direction, attack.chunk);
      sent[other] += attack.chunk.size();
      if (!attack.otherChunk.empty()) {
        c.Feed(other, attack.otherChunk);
        sent[attack.direction] += attack.otherChunk.size();
      }
      if (c.State() != DriverState::Processing) gaveUp = true;
    }
    // The held bytes of each hostile side, and during a call the main buffer (one side's held
    // bytes and the chunk); no buffer grows past the cap.
    const int64_t caps = attack.otherChunk.empty() ? 2 : 3;
    const int64_t peak = test::PeakLiveBytes() - baseline;
    EXPECT_LE(peak, caps * int64_t(attack.cap) + kConstant) << "peak live bytes";
    EXPECT_EQ(gaveUp, attack.givesUp);
    RecordProperty("peak_live_bytes", static_cast<int>(peak));
    c.Close();
  }
  EXPECT_EQ(hc.DeliveredSize(1), sent[1]);
  EXPECT_EQ(hc.DeliveredSize(2), sent[2]);
  EXPECT_TRUE(hc.Violations().empty());
  const std::vector<std::string> faults = TakeFaults();
  EXPECT_TRUE(faults.empty());
}

INSTANTIATE_TEST_SUITE_P(Attacks, BoundedResources, testing::ValuesIn(Attacks()),
                         [](const testing::TestParamInfo<Attack>& info) { return info.param.name; });

// Whole sessions cut into one-byte chunks after the chunks that get them recognised:
// everything still arrives unchanged and the texts are still found.
TEST(BoundedResourcesTrickle, SessionsOneBytePerChunk) {
  std::vector<Session> sessions;
  for (Session& s : AllSessions()) {
    if (!s.ftp && s.replacements.empty()) sessions.push_back(std::move(s));
  }
  sessions.push_back(FtpControlSession());
  for (Session& session : sessions) {
    SCOPED_TRACE(session.name);
    const size_t whole = session.name == "ftp_control" ? 3 : std::max<size_t>(1, session.compressedFrom);
    std::vector<Chunk> bytes(session.chunks.begin(), session.chunks.begin() + whole);
    for (size_t i = whole; i < session.chunks.size(); ++i) {
      for (char b : session.chunks[i].bytes) bytes.push_back({session.chunks[i].direction, std::string(1, b)});
    }
    session.chunks = std::move(bytes);
    const SessionOutcome trickled = RunSession(session);
    for (const std::string& f : trickled.faults) ADD_FAILURE() << f;
    // Jabber reads a stanza whose tags are all complete but which is not closed ("<presence>"
    // alone) as not XML and gives the connection up; the bytes still all arrive.
    if (session.api.protocolId != prtc_piJabber) {
      EXPECT_GT(trickled.analyzeCalls, 0u);
    }
  }
}

}  // namespace
}  // namespace prtc::hardening

namespace prtc::hardening {
namespace {

// Rosters naming ever more contacts: the shared name table stops at its byte cap (the names
// it holds stay, later ones are not stored), and the connection goes on.
TEST(BoundedResourcesSharedTable, NamesBeyondTheCapAreNotStored) {
  Plugin plugin(PRTC_HOST_API(jbr, prtc_piJabber));
  auto& context = *static_cast<PluginContext*>(plugin.Context());
  context.m_sharedTableByteCap = 4096;
  host::HostConnection hc;
  hc.SetPolicy(std::make_shared<host::ScriptedPolicy>());
  Connection c(plugin, hc);
  c.Feed(1, jabber::test::kClientHeader);
  for (int round = 0; round < 20; ++round) {
    std::string roster = "<iq type='result' id='r'><query xmlns='jabber:iq:roster'>";
    for (int i = 0; i < 50; ++i) {
      const std::string n = std::to_string(round * 50 + i);
      roster += "<item jid='c" + n + "@x' name='Contact " + n + "'/>";
    }
    c.Feed(2, roster + "</query></iq>");
  }
  EXPECT_EQ(c.State(), DriverState::Processing);
  {
    platform::LockGuard guard(context.m_lock);
    EXPECT_LE(context.m_sharedTableBytes, context.m_sharedTableByteCap);
    EXPECT_GT(context.m_sharedTable.size(), 100u);
    EXPECT_LT(context.m_sharedTable.size(), 1000u);
  }
  EXPECT_EQ(context.FindShared("c0@x"), "Contact 0");
  EXPECT_FALSE(context.FindShared("c999@x").has_value());
  // A known name may still change when the new value fits.
  context.SetShared("c0@x", "C0");
  EXPECT_EQ(context.FindShared("c0@x"), "C0");
}

}  // namespace
}  // namespace prtc::hardening
