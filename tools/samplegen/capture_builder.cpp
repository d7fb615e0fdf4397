#include "capture_builder.h"

#include <cmath>
#include <cstdio>
#include <tins/tins.h>

namespace prtc::samplegen {
namespace {

constexpr uint8_t kFin = Tins::TCP::FIN;
constexpr uint8_t kSyn = Tins::TCP::SYN;
constexpr uint8_t kPsh = Tins::TCP::PSH;
constexpr uint8_t kAck = Tins::TCP::ACK;

}  // namespace

CaptureBuilder::CaptureBuilder(const std::string& path)
    : m_writer(std::make_unique<Tins::PacketWriter>(path, Tins::DataLinkType<Tins::EthernetII>())) {}

CaptureBuilder::~CaptureBuilder() = default;

CaptureBuilder::Connection CaptureBuilder::Open(const Address& given, const Address& server) {
  Address client = given;
  if (m_variant != 0) {
    // Addresses no dialogue uses: 10.64.0.0/10 and fd00:64::/32.
    const uint32_t v = m_variant & 0x3FFFFF;
    char text[48];
    if (client.ip.find(':') != std::string::npos) {
      std::snprintf(text, sizeof(text), "fd00:64::%x:%x", v >> 16, v & 0xFFFF);
    } else {
      std::snprintf(text, sizeof(text), "10.%u.%u.%u", 64 + (v >> 16), (v >> 8) & 0xFF, v & 0xFF);
    }
    client.ip = text;
  }
  Connection connection(*this, client, server, m_nextSeq, m_nextSeq + 0x01000000);
  m_nextSeq += 0x02000000;
  connection.Segment(true, kSyn, {});
  connection.Segment(false, kSyn | kAck, {});
  connection.Segment(true, kAck, {});
  return connection;
}

CaptureBuilder::Connection::Connection(CaptureBuilder& out, Address client, Address server,
                                       uint32_t clientSeq, uint32_t serverSeq)
    : m_out(out), m_client(std::move(client)), m_server(std::move(server)) {
  m_v6 = m_client.ip.find(':') != std::string::npos;
  m_seq[0] = clientSeq;
  m_seq[1] = serverSeq;
}

void CaptureBuilder::Connection::Segment(bool fromClient, uint8_t flags, std::string_view payload) {
  const Address& src = fromClient ? m_client : m_server;
  const Address& dst = fromClient ? m_server : m_client;
  const int from = fromClient ? 0 : 1;
  Tins::TCP tcp(dst.port, src.port);
  tcp.seq(m_seq[from]);
  // A SYN acknowledges nothing; everything else acknowledges all the peer sent.
  if (flags & kAck) tcp.ack_seq(m_seq[1 - from]);
  tcp.flags(flags);
  tcp.window(64240);
  Tins::EthernetII frame = m_v6 ? Tins::EthernetII() / Tins::IPv6(dst.ip, src.ip) / tcp
                                : Tins::EthernetII() / Tins::IP(dst.ip, src.ip) / tcp;
  if (!payload.empty()) {
    frame /= Tins::RawPDU(reinterpret_cast<const uint8_t*>(payload.data()),
                          static_cast<uint32_t>(payload.size()));
  }
  m_seq[from] += static_cast<uint32_t>(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
  m_out.m_payloadBytes += payload.size();
  m_out.WriteFrame(frame);
}

void CaptureBuilder::Connection::Send(bool fromClient, std::string_view bytes, size_t mss) {
  for (size_t at = 0; at < bytes.size(); at += mss) {
    Segment(fromClient, kPsh | kAck, bytes.substr(at, mss));
  }
  Segment(!fromClient, kAck, {});
}

void CaptureBuilder::Connection::Close(bool serverFirst) {
  Segment(!serverFirst, kFin | kAck, {});
  Segment(serverFirst, kFin | kAck, {});
  Segment(!serverFirst, kAck, {});
}

void CaptureBuilder::WriteFrame(Tins::PDU& frame) {
  double whole = 0;
  const double fraction = std::modf(m_time, &whole);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(whole);
  tv.tv_usec = static_cast<suseconds_t>(std::lround(fraction * 1e6));
  Tins::Packet packet(frame, Tins::Timestamp(tv));
  m_writer->write(packet);
  m_time += 0.001;
}

}  // namespace prtc::samplegen
