// Reading captures: reassembly per direction, gaps, connections without a handshake, several
// files, and input the reader cannot use.
#include <pcap/pcap.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <tins/tins.h>

#include "replay_test_support.h"

namespace prtc::replay::test {
namespace {

constexpr uint8_t kAck = Tins::TCP::ACK;
constexpr uint8_t kRst = Tins::TCP::RST;

std::vector<Segment> Join(std::vector<std::vector<Segment>> parts) {
  std::vector<Segment> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Replayed {
  std::unique_ptr<Collector> collector = std::make_unique<Collector>();
  FileResult result;
};

Replayed Replay(const std::string& path, std::vector<host::ProtocolApi> protocols = {}) {
  Replayed out;
  Engine engine(SettingsWith(std::move(protocols)), {out.collector.get()}, {out.collector.get()});
  out.result = ReplayCaptureFile(path, engine);
  engine.Finish();
  return out;
}

struct ReassemblyCase {
  const char* name;
  std::vector<Segment> segments;
  std::string toServer;
  std::string toClient;
  std::vector<uint64_t> gapBytes;  // client-side gaps, in order
  const char* closeReason;
};

class Reassembly : public ::testing::TestWithParam<ReassemblyCase> {};

TEST_P(Reassembly, DeliversEachDirectionInOrder) {
  const ReassemblyCase& c = GetParam();
  const std::string path = TempPath(std::string(c.name) + ".pcap");
  WriteCapture(path, c.segments);
  Replayed r = Replay(path);
  ASSERT_TRUE(r.result.usable) << r.result.error;
  ASSERT_EQ(r.collector->records.size(), 1u);
  const ConnectionRecord& record = r.collector->records[0];
  const uint64_t id = record.meta.id;
  EXPECT_EQ(r.collector->Delivered(id, kServer), c.toServer);
  EXPECT_EQ(r.collector->Delivered(id, kClient), c.toClient);
  std::vector<uint64_t> gaps;
  for (const GapEvent& gap : EventsOf<GapEvent>(record)) {
    EXPECT_EQ(gap.side, kClient);
    gaps.push_back(gap.bytes);
  }
  EXPECT_EQ(gaps, c.gapBytes);
  EXPECT_EQ(record.summary.closeReason, c.closeReason);
  EXPECT_FALSE(record.meta.midStream);
  EXPECT_EQ(record.meta.client.port, 40000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reassembly,
    ::testing::Values(
        ReassemblyCase{"in_order",
                       Join({Handshake(),
                             {{true, 0, 1, "hello "}, {true, 0, 7, "world"}, {false, 0, 1, "ok"}},
                             CloseBoth(11, 2)}),
                       "hello world", "ok", {}, "fin"},
        ReassemblyCase{"retransmission",
                       Join({Handshake(),
                             {{true, 0, 1, "hello "}, {true, 0, 1, "hello "}, {true, 0, 7, "world"}},
                             CloseBoth(11, 0)}),
                       "hello world", "", {}, "fin"},
        ReassemblyCase{"overlap",
                       Join({Handshake(), {{true, 0, 1, "hello wo"}, {true, 0, 7, "world"}},
                             CloseBoth(11, 0)}),
                       "hello world", "", {}, "fin"},
        ReassemblyCase{"out_of_order",
                       Join({Handshake(), {{true, 0, 7, "world"}, {true, 0, 1, "hello "}},
                             CloseBoth(11, 0)}),
                       "hello world", "", {}, "fin"},
        // "big " (4 bytes at 7) never arrives; what follows still goes on when the stream ends.
        ReassemblyCase{"gap_before_close",
                       Join({Handshake(), {{true, 0, 1, "hello "}, {true, 0, 11, "world"}},
                             CloseBoth(15, 0)}),
                       "hello world", "", {4}, "fin"},
        ReassemblyCase{"gap_at_capture_end",
                       Join({Handshake(), {{true, 0, 1, "hello "}, {true, 0, 11, "world"}}}),
                       "hello world", "", {4}, "end of capture"},
        // A segment retransmitted and the last ACK repeated after the close open no connection.
        ReassemblyCase{"retransmission_after_close",
                       Join({Handshake(), {{true, 0, 1, "hello"}, {false, 0, 1, "ok"}},
                             CloseBoth(5, 2), {{false, 0, 1, "ok"}, {true, kAck, 7, ""}}}),
                       "hello", "ok", {}, "fin"},
        ReassemblyCase{"reset",
                       Join({Handshake(), {{true, 0, 1, "hi"}, {false, kRst | kAck, 1, ""}}}),
                       "hi", "", {}, "rst"}),
    [](const auto& info) { return std::string(info.param.name); });

class ReusedPorts : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ReusedPorts, NewSynOnTheAddressesAndPortsOfAnOpenConnectionStartsANewOne) {
  // The first connection never closes; a SYN on the same addresses and ports after its payload
  // ends it and opens the next, with another sequence number or the same one (a capture played
  // twice); a retransmitted opening SYN does not.
  const uint32_t kC = GetParam();  // the second connection's numbers, relative to the first's
  const uint32_t kS = GetParam() == 0 ? 0 : 0x50000000;
  constexpr uint8_t kSyn = Tins::TCP::SYN;
  constexpr uint8_t kFin = Tins::TCP::FIN;
  const std::vector<Segment> segments = Join({
      {{true, kSyn, 0, ""}},
      Handshake(),
      {{true, 0, 1, "hello"}, {false, 0, 1, "ok", 6}},
      {{true, kSyn, kC, ""},
       {false, kSyn | kAck, kS, "", kC + 1},
       {true, kAck, kC + 1, "", kS + 1},
       {true, 0, kC + 1, "again", kS + 1},
       {true, kFin | kAck, kC + 6, "", kS + 1},
       {false, kFin | kAck, kS + 1, "", kC + 7},
       {true, kAck, kC + 7, "", kS + 2}},
  });
  const std::string path = TempPath("reused_ports_" + std::to_string(kC) + ".pcap");
  WriteCapture(path, segments);
  Replayed r = Replay(path);
  ASSERT_EQ(r.collector->records.size(), 2u);
  const ConnectionRecord& first = r.collector->records[0];
  const ConnectionRecord& second = r.collector->records[1];
  EXPECT_EQ(r.collector->Delivered(first.meta.id, kServer), "hello");
  EXPECT_EQ(r.collector->Delivered(first.meta.id, kClient), "ok");
  EXPECT_EQ(first.summary.closeReason, "new connection on the same ports");
  EXPECT_EQ(r.collector->Delivered(second.meta.id, kServer), "again");
  EXPECT_EQ(second.summary.closeReason, "fin");
  EXPECT_FALSE(second.meta.midStream);
}

INSTANTIATE_TEST_SUITE_P(SequenceNumbers, ReusedPorts, ::testing::Values(0x40000000u, 0u));

TEST(CaptureReader, DataOnTheHandshakeStartsAfterTheSynsNumber) {
  // Data sent with a SYN (as TCP Fast Open does) and with the SYN-ACK is the first bytes of each
  // direction, with no hole before what follows; a SYN with data on the ports of an open
  // connection ends that one and its data is the new connection's.
  constexpr uint8_t kSyn = Tins::TCP::SYN;
  constexpr uint8_t kFin = Tins::TCP::FIN;
  const std::vector<Segment> segments = Join({
      {{true, kSyn, 0, "hello"},
       {false, kSyn | kAck, 0, "hi", 6},
       {true, kAck, 6, "", 3},
       {true, 0, 6, " world", 3}},
      {{true, kSyn, 0x40000000, "again"},
       {false, kSyn | kAck, 0x50000000, "", 0x40000006},
       {true, kFin | kAck, 0x40000006, "", 0x50000001},
       {false, kFin | kAck, 0x50000001, "", 0x40000007}},
  });
  const std::string path = TempPath("syn_data.pcap");
  WriteCapture(path, segments);
  Replayed r = Replay(path);
  ASSERT_EQ(r.collector->records.size(), 2u);
  const ConnectionRecord& first = r.collector->records[0];
  const ConnectionRecord& second = r.collector->records[1];
  EXPECT_EQ(r.collector->Delivered(first.meta.id, kServer), "hello world");
  EXPECT_EQ(r.collector->Delivered(first.meta.id, kClient), "hi");
  EXPECT_TRUE(EventsOf<GapEvent>(first).empty());
  EXPECT_EQ(first.summary.closeReason, "new connection on the same ports");
  EXPECT_EQ(r.collector->Delivered(second.meta.id, kServer), "again");
  EXPECT_TRUE(EventsOf<GapEvent>(second).empty());
  EXPECT_EQ(second.summary.closeReason, "fin");
}

TEST(CaptureReader, EcnSetupHandshakeOpensTheConnection) {
  // A SYN asking for ECN carries ECE and CWR, its SYN-ACK ECE: still the connection's opening,
  // with the SYN's sender as the client, not a connection seen mid-way.
  constexpr uint8_t kSyn = Tins::TCP::SYN;
  constexpr uint8_t kEce = Tins::TCP::ECE;
  constexpr uint8_t kCwr = Tins::TCP::CWR;
  TestEndpoints e;
  e.clientPort = 5222;  // a port that would make the other end the client if chosen by port
  e.serverPort = 51000;
  const std::string path = TempPath("ecn_syn.pcap");
  WriteCapture(path,
               Join({{{true, kSyn | kEce | kCwr, 0, ""},
                      {false, kSyn | kAck | kEce, 0, "", 1},
                      {true, kAck, 1, "", 1},
                      {true, 0, 1, "hello"},
                      {false, 0, 1, "ok", 6}},
                     CloseBoth(5, 2)}),
               e);
  Replayed r = Replay(path);
  ASSERT_EQ(r.collector->records.size(), 1u);
  const ConnectionRecord& record = r.collector->records[0];
  EXPECT_FALSE(record.meta.midStream);
  EXPECT_EQ(record.meta.serverChosenBy, "syn");
  EXPECT_EQ(record.meta.server.port, 51000);
  EXPECT_EQ(r.collector->Delivered(record.meta.id, kServer), "hello");
  EXPECT_EQ(r.collector->Delivered(record.meta.id, kClient), "ok");
}

TEST(CaptureReader, GapWithMoreOutOfOrderThanTheLimitGoesOnBeforeTheEnd) {
  // 300 segments after a hole: more than the reader holds, so it skips the hole early and the
  // stream is not dropped.
  std::vector<Segment> segments = Handshake();
  segments.push_back({true, 0, 1, "a"});
  std::string expected = "a";
  for (uint32_t i = 0; i < 300; ++i) {
    segments.push_back({true, 0, 3 + i, "x"});  // byte at 2 is missing
    expected += "x";
  }
  const std::string path = TempPath("many_after_gap.pcap");
  WriteCapture(path, segments);
  Replayed r = Replay(path);
  ASSERT_EQ(r.collector->records.size(), 1u);
  EXPECT_EQ(r.collector->Delivered(r.collector->records[0].meta.id, kServer), expected);
  const auto gaps = EventsOf<GapEvent>(r.collector->records[0]);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].offset, 1u);
  EXPECT_EQ(gaps[0].bytes, 1u);
}

TEST(CaptureReader, HoleTheOtherEndAcknowledgedGoesOnAtOnce) {
  // The client's byte 2 is missing. The server acknowledges it (and what follows), so it was lost
  // by the capture only: what the client sent after it goes on before the server's answer to it,
  // not when the stream ends. A hole nobody has acknowledged yet waits for reordering.
  const std::vector<Segment> segments = Join({
      Handshake(),
      {{true, 0, 1, "a"},
       {false, 0, 1, "R1", 2},   // acknowledges "a" only: the hole may still come
       {true, 0, 3, "c"},        // held behind the hole
       {false, 0, 3, "R2", 4},   // acknowledges up to "c": the hole is lost
       {true, 0, 4, "e", 5},
       {false, 0, 5, "R3", 5}},
      CloseBoth(4, 6)});
  const std::string path = TempPath("acknowledged_hole.pcap");
  WriteCapture(path, segments);
  Replayed r = Replay(path);
  ASSERT_EQ(r.collector->records.size(), 1u);
  const ConnectionRecord& record = r.collector->records[0];
  EXPECT_EQ(r.collector->Delivered(record.meta.id, 0), "aR1cR2eR3");
  const auto gaps = EventsOf<GapEvent>(record);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].offset, 1u);
  EXPECT_EQ(gaps[0].bytes, 1u);
}

TEST(CaptureReader, LostBytesAcknowledgedBeforeWhatFollowsArrivesAreAHoleAtOnce) {
  // The server acknowledges the client's bytes 2-3 before the client's next segment is seen:
  // that segment goes on at once.
  const std::vector<Segment> segments = Join({
      Handshake(),
      {{true, 0, 1, "a"},
       {false, 0, 1, "R1", 4},   // "a" and the lost "bb"
       {true, 0, 4, "c"},
       {false, 0, 3, "R2", 5}},
      CloseBoth(4, 4)});
  const std::string path = TempPath("acknowledged_before.pcap");
  WriteCapture(path, segments);
  Replayed r = Replay(path);
  ASSERT_EQ(r.collector->records.size(), 1u);
  EXPECT_EQ(r.collector->Delivered(r.collector->records[0].meta.id, 0), "aR1cR2");
}

// A TCP segment of the test endpoints, serialized (its checksum is not checked).
std::vector<uint8_t> TcpBytes(bool fromClient, uint8_t flags, uint32_t seq, uint32_t ack,
                              const std::string& payload) {
  Tins::TCP tcp(fromClient ? 2121 : 40000, fromClient ? 40000 : 2121);
  tcp.seq(seq);
  tcp.ack_seq(ack);
  tcp.flags(flags);
  tcp.mss(1460);  // options make the SYN long enough to be cut
  if (payload.empty()) return tcp.serialize();
  return (tcp / Tins::RawPDU(payload)).serialize();
}

// Frames carrying the segment cut into IP fragments of at most `piece` bytes (a multiple of 8),
// written in the given order of pieces (reversed when `backwards`).
void WriteFragments(Tins::PacketWriter& writer, bool v6, bool fromClient,
                    const std::vector<uint8_t>& segment, size_t piece, uint32_t id, bool backwards) {
  const std::string client = v6 ? "fd00::1" : "192.0.2.1";
  const std::string server = v6 ? "fd00::2" : "192.0.2.2";
  const std::string& src = fromClient ? client : server;
  const std::string& dst = fromClient ? server : client;
  std::vector<size_t> offsets;
  for (size_t at = 0; at < segment.size(); at += piece) offsets.push_back(at);
  if (backwards) std::reverse(offsets.begin(), offsets.end());
  for (size_t at : offsets) {
    const size_t length = std::min(piece, segment.size() - at);
    const bool more = at + length < segment.size();
    const std::vector<uint8_t> bytes(segment.begin() + at, segment.begin() + at + length);
    if (!v6) {
      Tins::IP ip(dst, src);
      ip.id(static_cast<uint16_t>(id));
      ip.flags(more ? Tins::IP::MORE_FRAGMENTS : Tins::IP::FLAG_RESERVED);
      ip.fragment_offset(static_cast<uint16_t>(at / 8));
      Tins::EthernetII frame = Tins::EthernetII() / ip / Tins::RawPDU(bytes);
      frame.rfind_pdu<Tins::IP>().protocol(6);
      writer.write(frame);
      continue;
    }
    std::vector<uint8_t> packet(48, 0);
    packet[0] = 0x60;
    packet[4] = static_cast<uint8_t>((8 + length) >> 8);
    packet[5] = static_cast<uint8_t>((8 + length) & 0xff);
    packet[6] = 44;  // a fragment header follows
    packet[7] = 64;
    Tins::IPv6Address(src).copy(packet.begin() + 8);
    Tins::IPv6Address(dst).copy(packet.begin() + 24);
    packet[40] = 6;  // TCP
    const uint16_t offsetAndFlags = static_cast<uint16_t>(at | (more ? 1 : 0));
    packet[42] = static_cast<uint8_t>(offsetAndFlags >> 8);
    packet[43] = static_cast<uint8_t>(offsetAndFlags & 0xff);
    packet[47] = static_cast<uint8_t>(id);
    packet.insert(packet.end(), bytes.begin(), bytes.end());
    Tins::EthernetII frame = Tins::EthernetII() / Tins::RawPDU(packet);
    frame.payload_type(0x86dd);
    writer.write(frame);
  }
}

TEST(CaptureReader, IpFragmentsAreReassembled) {
  // A fragmented SYN and a fragmented request, over IPv4 and IPv6, fragments in order and
  // backwards: the connection has its handshake and the request arrives whole.
  const std::string request =
      "GET /fragmented/request HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n";
  for (bool v6 : {false, true}) {
    for (bool backwards : {false, true}) {
      SCOPED_TRACE(std::string(v6 ? "IPv6" : "IPv4") + (backwards ? ", backwards" : ""));
      const std::string path = TempPath("fragments.pcap");
      {
        Tins::PacketWriter writer(path, Tins::DataLinkType<Tins::EthernetII>());
        const uint32_t c = 1000;
        const uint32_t s = 5000;
        WriteFragments(writer, v6, true, TcpBytes(true, Tins::TCP::SYN, c, 0, ""), 16, 1, backwards);
        WriteFragments(writer, v6, false, TcpBytes(false, Tins::TCP::SYN | kAck, s, c + 1, ""), 64, 2, false);
        WriteFragments(writer, v6, true, TcpBytes(true, kAck, c + 1, s + 1, ""), 64, 3, false);
        WriteFragments(writer, v6, true, TcpBytes(true, Tins::TCP::PSH | kAck, c + 1, s + 1, request),
                       32, 4, backwards);
        WriteFragments(writer, v6, false, TcpBytes(false, Tins::TCP::PSH | kAck, s + 1,
                                                   c + 1 + uint32_t(request.size()), "ok"), 64, 5, false);
      }
      Replayed r = Replay(path);
      ASSERT_EQ(r.collector->records.size(), 1u);
      const ConnectionRecord& record = r.collector->records[0];
      EXPECT_FALSE(record.meta.midStream);
      EXPECT_EQ(record.meta.ipv6, v6);
      EXPECT_EQ(r.collector->Delivered(record.meta.id, kServer), request);
      EXPECT_EQ(r.collector->Delivered(record.meta.id, kClient), "ok");
    }
  }
}

struct MidStreamCase {
  const char* name;
  uint16_t firstSenderPort;
  uint16_t otherPort;
  bool firstSenderIsServer;
  const char* chosenBy;
};

class MidStream : public ::testing::TestWithParam<MidStreamCase> {};

TEST_P(MidStream, ChoosesTheServerByPortOrFirstSender) {
  const MidStreamCase& c = GetParam();
  // The capture's "client" below is the first sender: no handshake at all.
  TestEndpoints e;
  e.clientPort = c.firstSenderPort;
  e.serverPort = c.otherPort;
  const std::string path = TempPath(std::string("mid_") + c.name + ".pcap");
  WriteCapture(path, {{true, 0, 50, "first"}, {false, 0, 70, "reply"}, {true, 0, 55, "more"}}, e);
  Replayed r = Replay(path);
  ASSERT_EQ(r.collector->records.size(), 1u);
  const ConnectionRecord& record = r.collector->records[0];
  EXPECT_TRUE(record.meta.midStream);
  EXPECT_EQ(record.meta.serverChosenBy, c.chosenBy);
  EXPECT_EQ(record.meta.server.port, c.firstSenderIsServer ? c.firstSenderPort : c.otherPort);
  const int32_t firstSide = c.firstSenderIsServer ? kServer : kClient;
  EXPECT_EQ(r.collector->Delivered(record.meta.id, 3 - firstSide), "firstmore");
  EXPECT_EQ(r.collector->Delivered(record.meta.id, firstSide), "reply");
}

INSTANTIATE_TEST_SUITE_P(Cases, MidStream,
                         ::testing::Values(MidStreamCase{"server_first", 5222, 51000, true, "port"},
                                           MidStreamCase{"client_first", 51000, 21, false, "port"},
                                           MidStreamCase{"low_port_first", 700, 51000, true, "port"},
                                           MidStreamCase{"both_high", 51000, 52000, false,
                                                         "first-sender"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureReader, Ipv6ConnectionIsReassembled) {
  TestEndpoints e;
  e.clientIp = "2001:db8::1";
  e.serverIp = "2001:db8::2";
  const std::string path = TempPath("v6.pcap");
  WriteCapture(path, Join({Handshake(), {{true, 0, 1, "EPSV\r\n"}, {false, 0, 1, "229 ok\r\n"}},
                           CloseBoth(6, 8)}),
               e);
  Replayed r = Replay(path);
  ASSERT_EQ(r.collector->records.size(), 1u);
  const ConnectionRecord& record = r.collector->records[0];
  EXPECT_TRUE(record.meta.ipv6);
  EXPECT_EQ(record.meta.server.address, "2001:db8::2");
  EXPECT_EQ(r.collector->Delivered(record.meta.id, kServer), "EPSV\r\n");
  EXPECT_EQ(r.collector->Delivered(record.meta.id, kClient), "229 ok\r\n");
}

TEST(CaptureReader, SeveralFilesInOneRunKeepNumberingAndCloseAtEachEnd) {
  const std::string first = TempPath("first.pcap");
  const std::string second = TempPath("second.pcap");
  WriteCapture(first, Join({Handshake(), {{true, 0, 1, "one"}}}));  // never closed
  WriteCapture(second, Join({Handshake(), {{true, 0, 1, "two"}}, CloseBoth(3, 0)}));
  Collector collector;
  Engine engine(SettingsWith({}), {&collector}, {&collector});
  ReplayCaptureFile(first, engine);
  ASSERT_EQ(collector.records.size(), 1u);  // reported at the end of its file
  ReplayCaptureFile(second, engine);
  engine.Finish();
  ASSERT_EQ(collector.records.size(), 2u);
  EXPECT_EQ(collector.records[0].meta.id, 1u);
  EXPECT_EQ(collector.records[0].summary.closeReason, "end of capture");
  EXPECT_EQ(collector.records[1].meta.id, 2u);
  EXPECT_EQ(collector.records[1].meta.file, second);
  EXPECT_EQ(collector.Delivered(2, kServer), "two");
  EXPECT_EQ(collector.files.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Input that cannot be used.

TEST(CaptureReader, TruncatedFileReportsTheFaultAndWhatCameBefore) {
  const std::string path = TempPath("truncated.pcap");
  WriteCapture(path, Join({Handshake(), {{true, 0, 1, "complete"}, {true, 0, 9, std::string(500, 'z')}}}));
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
  Replayed r = Replay(path);
  EXPECT_FALSE(r.result.usable);
  EXPECT_NE(r.result.error.find("truncated"), std::string::npos) << r.result.error;
  ASSERT_EQ(r.collector->records.size(), 1u);
  EXPECT_EQ(r.collector->Delivered(r.collector->records[0].meta.id, kServer), "complete");
}

TEST(CaptureReader, FileThatIsNoCaptureIsUnusable) {
  const std::string path = TempPath("garbage.pcap");
  std::ofstream(path) << "this is not a packet capture at all\n";
  Replayed r = Replay(path);
  EXPECT_FALSE(r.result.usable);
  EXPECT_FALSE(r.result.error.empty());
  EXPECT_TRUE(r.collector->records.empty());
  EXPECT_FALSE(Replay(TempPath("missing.pcap")).result.usable);
}

TEST(CaptureReader, UnsupportedLinkTypeIsNamed) {
  const std::string path = TempPath("user0.pcap");
  pcap_t* dead = pcap_open_dead(DLT_USER0, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr);
  const u_char bytes[4] = {1, 2, 3, 4};
  pcap_pkthdr header{};
  header.caplen = header.len = 4;
  pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes);
  pcap_dump_close(dumper);
  pcap_close(dead);
  Replayed r = Replay(path);
  EXPECT_FALSE(r.result.usable);
  EXPECT_NE(r.result.error.find("link type 147"), std::string::npos) << r.result.error;
}

TEST(CaptureReader, NonTcpPacketsAreSkipped) {
  const std::string path = TempPath("udp.pcap");
  {
    Tins::PacketWriter writer(path, Tins::DataLinkType<Tins::EthernetII>());
    Tins::EthernetII frame = Tins::EthernetII() / Tins::IP("192.0.2.2", "192.0.2.1") /
                             Tins::UDP(53, 5353) / Tins::RawPDU("query");
    writer.write(frame);
  }
  Replayed r = Replay(path);
  EXPECT_TRUE(r.result.usable);
  EXPECT_EQ(r.result.packets, 1u);
  EXPECT_EQ(r.result.skippedPackets, 1u);
  EXPECT_TRUE(r.collector->records.empty());
}

}  // namespace
}  // namespace prtc::replay::test
