#include "output_sinks.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <tins/tins.h>

namespace prtc::replay {
namespace {

class StreamFiles : public ConnectionSink {
 public:
  StreamFiles(const std::string& directory, uint64_t id) {
    const std::string base = directory + "/conn-" + std::to_string(id);
    m_files[kServer].open(base + ".to-server", std::ios::binary | std::ios::trunc);
    m_files[kClient].open(base + ".to-client", std::ios::binary | std::ios::trunc);
  }
  void Delivered(int32_t side, std::string_view bytes, bool, double) override {
    if (side == kClient || side == kServer) m_files[side].write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void Closed(double) override {
    m_files[kClient].close();
    m_files[kServer].close();
  }

 private:
  std::ofstream m_files[3];
};

constexpr uint8_t kFin = Tins::TCP::FIN;
constexpr uint8_t kSyn = Tins::TCP::SYN;
constexpr uint8_t kPsh = Tins::TCP::PSH;
constexpr uint8_t kAck = Tins::TCP::ACK;
constexpr size_t kSegment = 1460;

// Sequence numbers of a synthetic connection; the handshake is written when it opens.
class PcapConnection : public ConnectionSink {
 public:
  PcapConnection(PcapSinks& out, const ConnectionMeta& meta) : m_out(out), m_meta(meta) {
    m_seq[kClient] = 1000;
    m_seq[kServer] = 5000;
    const double t = meta.startTime;
    m_out.Write(m_meta, true, m_seq[kClient], 0, kSyn, {}, t);
    m_out.Write(m_meta, false, m_seq[kServer], m_seq[kClient] + 1, kSyn | kAck, {}, t);
    ++m_seq[kClient];
    ++m_seq[kServer];
    m_out.Write(m_meta, true, m_seq[kClient], m_seq[kServer], kAck, {}, t);
  }
  void Delivered(int32_t side, std::string_view bytes, bool, double time) override {
    if (side != kClient && side != kServer) return;
    const int32_t from = 3 - side;
    for (size_t at = 0; at < bytes.size(); at += kSegment) {
      const std::string_view part = bytes.substr(at, kSegment);
      m_out.Write(m_meta, from == kClient, m_seq[from], m_seq[side], kPsh | kAck, part, time);
      m_seq[from] += static_cast<uint32_t>(part.size());
    }
  }
  void Closed(double time) override {
    m_out.Write(m_meta, true, m_seq[kClient], m_seq[kServer], kFin | kAck, {}, time);
    ++m_seq[kClient];
    m_out.Write(m_meta, false, m_seq[kServer], m_seq[kClient], kFin | kAck, {}, time);
    ++m_seq[kServer];
    m_out.Write(m_meta, true, m_seq[kClient], m_seq[kServer], kAck, {}, time);
  }

 private:
  PcapSinks& m_out;
  ConnectionMeta m_meta;
  uint32_t m_seq[3] = {0, 0, 0};
};

}  // namespace

std::unique_ptr<ConnectionSink> StreamFileSinks::Open(const ConnectionMeta& meta) {
  return std::make_unique<StreamFiles>(m_directory, meta.id);
}

PcapSinks::PcapSinks(const std::string& path) {
  m_writer = std::make_unique<Tins::PacketWriter>(path, Tins::DataLinkType<Tins::EthernetII>());
}

PcapSinks::~PcapSinks() = default;

std::unique_ptr<ConnectionSink> PcapSinks::Open(const ConnectionMeta& meta) {
  return std::make_unique<PcapConnection>(*this, meta);
}

void PcapSinks::Write(const ConnectionMeta& meta, bool fromClient, uint32_t seq, uint32_t ack,
                      uint8_t flags, std::string_view payload, double time) {
  const Endpoint& src = fromClient ? meta.client : meta.server;
  const Endpoint& dst = fromClient ? meta.server : meta.client;
  Tins::TCP tcp(dst.port, src.port);
  tcp.seq(seq);
  tcp.ack_seq(ack);
  tcp.flags(flags);
  tcp.window(65535);
  Tins::EthernetII frame;
  if (meta.ipv6) {
    frame = Tins::EthernetII() / Tins::IPv6(dst.address, src.address) / tcp;
  } else {
    frame = Tins::EthernetII() / Tins::IP(dst.address, src.address) / tcp;
  }
  if (!payload.empty()) {
    frame /= Tins::RawPDU(reinterpret_cast<const uint8_t*>(payload.data()),
                          static_cast<uint32_t>(payload.size()));
  }
  double whole = 0;
  const double fraction = std::modf(time, &whole);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(whole);
  tv.tv_usec = static_cast<suseconds_t>(fraction * 1e6);
  Tins::Packet packet(frame, Tins::Timestamp(tv));
  std::lock_guard lock(m_mutex);
  m_writer->write(packet);
}

}  // namespace prtc::replay
