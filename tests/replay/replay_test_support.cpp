#include "replay_test_support.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <tins/tins.h>

namespace prtc::replay::test {
namespace {

constexpr uint32_t kClientIsn = 1000;
constexpr uint32_t kServerIsn = 900000;

class CollectingSink : public ConnectionSink {
 public:
  CollectingSink(std::mutex& mutex, std::map<std::pair<uint64_t, int32_t>, std::string>& out,
                 uint64_t id)
      : m_mutex(mutex), m_out(out), m_id(id) {}
  void Delivered(int32_t side, std::string_view bytes, bool, double) override {
    std::lock_guard lock(m_mutex);
    m_out[{m_id, side}].append(bytes);
    m_out[{m_id, 0}].append(bytes);
  }

 private:
  std::mutex& m_mutex;
  std::map<std::pair<uint64_t, int32_t>, std::string>& m_out;
  uint64_t m_id;
};

struct TempFiles {
  std::vector<std::string> paths;
  ~TempFiles() {
    for (const std::string& path : paths) std::remove(path.c_str());
  }
};

TempFiles& Temps() {
  static TempFiles temps;
  return temps;
}

}  // namespace

std::vector<Segment> Handshake() {
  return {{true, Tins::TCP::SYN, 0, ""},
          {false, Tins::TCP::SYN | Tins::TCP::ACK, 0, ""},
          {true, Tins::TCP::ACK, 1, ""}};
}

std::vector<Segment> CloseBoth(uint32_t clientBytes, uint32_t serverBytes) {
  return {{true, Tins::TCP::FIN | Tins::TCP::ACK, clientBytes + 1, ""},
          {false, Tins::TCP::FIN | Tins::TCP::ACK, serverBytes + 1, ""},
          {true, Tins::TCP::ACK, clientBytes + 2, ""}};
}

void WriteCapture(const std::string& path, const std::vector<Segment>& segments,
                  const TestEndpoints& e) {
  Tins::PacketWriter writer(path, Tins::DataLinkType<Tins::EthernetII>());
  const bool v6 = e.clientIp.find(':') != std::string::npos;
  timeval tv{1700000000, 0};
  for (const Segment& s : segments) {
    const std::string& srcIp = s.fromClient ? e.clientIp : e.serverIp;
    const std::string& dstIp = s.fromClient ? e.serverIp : e.clientIp;
    Tins::TCP tcp(s.fromClient ? e.serverPort : e.clientPort,
                  s.fromClient ? e.clientPort : e.serverPort);
    tcp.seq((s.fromClient ? kClientIsn : kServerIsn) + s.seq);
    const uint8_t flags = s.flags == 0 ? (Tins::TCP::PSH | Tins::TCP::ACK) : s.flags;
    tcp.flags(flags);
    if (flags & Tins::TCP::ACK) tcp.ack_seq((s.fromClient ? kServerIsn : kClientIsn) + s.ack);
    Tins::EthernetII frame = v6 ? Tins::EthernetII() / Tins::IPv6(dstIp, srcIp) / tcp
                                : Tins::EthernetII() / Tins::IP(dstIp, srcIp) / tcp;
    if (!s.payload.empty()) {
      frame /= Tins::RawPDU(reinterpret_cast<const uint8_t*>(s.payload.data()),
                            static_cast<uint32_t>(s.payload.size()));
    }
    Tins::Packet packet(frame, Tins::Timestamp(tv));
    writer.write(packet);
    tv.tv_usec += 1000;
  }
}

std::string TempPath(const std::string& name) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("prtc_replay_test_" + std::to_string(getpid()) + "_" + name))
                               .string();
  Temps().paths.push_back(path);
  return path;
}

std::unique_ptr<ConnectionSink> Collector::Open(const ConnectionMeta& meta) {
  return std::make_unique<CollectingSink>(m_mutex, m_delivered, meta.id);
}

void Collector::ConnectionFinished(const ConnectionRecord& record) { records.push_back(record); }

std::string Collector::Delivered(uint64_t connection, int32_t side) {
  std::lock_guard lock(m_mutex);
  auto it = m_delivered.find({connection, side});
  return it == m_delivered.end() ? std::string() : it->second;
}

EngineSettings SettingsWith(std::vector<host::ProtocolApi> protocols) {
  EngineSettings settings;
  settings.protocols = std::move(protocols);
  settings.connection.checkTransparent = true;
  settings.dispatch.stall = std::chrono::milliseconds(100);
  return settings;
}

}  // namespace prtc::replay::test
