#include "capture_reader.h"

#include "ip_fragments.h"

#include <pcap/pcap.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <deque>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <tins/tcp_ip/stream_follower.h>
#include <tins/loopback.h>
#include <tins/tins.h>

namespace prtc::replay {
namespace {

using Tins::TCPIP::Flow;
using Tins::TCPIP::Stream;
using Tins::TCPIP::StreamFollower;
using Tins::TCPIP::StreamIdentifier;

// Ports of services the host cares about, and a few common ones; a port here is a server port.
constexpr std::array<uint16_t, 16> kServicePorts{21,   80,   443,  1080, 2041, 3128, 5050, 5190,
                                                 5222, 5223, 5269, 8080, 8443, 1863, 990,  25};

// Below libtins' own limit (512 segments), which would end the stream.
constexpr size_t kMaxOutOfOrderSegments = 256;

bool IsServicePort(uint16_t port) {
  for (uint16_t service : kServicePorts) {
    if (service == port) return true;
  }
  return false;
}

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The libpcap link types this reader turns into packets.
std::unique_ptr<Tins::PDU> ParseFrame(int linkType, const uint8_t* data, uint32_t size) {
  switch (linkType) {
    case DLT_EN10MB:
      return std::make_unique<Tins::EthernetII>(data, size);
    case DLT_NULL:
    case DLT_LOOP:
      return std::make_unique<Tins::Loopback>(data, size);
    case DLT_LINUX_SLL:
      return std::make_unique<Tins::SLL>(data, size);
    case DLT_RAW:
#ifdef DLT_IPV4
    case DLT_IPV4:
    case DLT_IPV6:
#endif
      if (size == 0) return nullptr;
      if ((data[0] >> 4) == 4) return std::make_unique<Tins::IP>(data, size);
      if ((data[0] >> 4) == 6) return std::make_unique<Tins::IPv6>(data, size);
      return nullptr;
    default:
      return nullptr;
  }
}

bool LinkTypeSupported(int linkType) {
  switch (linkType) {
    case DLT_EN10MB:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_LINUX_SLL:
    case DLT_RAW:
#ifdef DLT_IPV4
    case DLT_IPV4:
    case DLT_IPV6:
#endif
      return true;
    default:
      return false;
  }
}

// Sequence number a is after b (modulo 2^32).
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// An acknowledgement further ahead than this of what a flow expects is not taken as one of its
// bytes (a stream picked up mid-way, a stray packet).
constexpr uint32_t kAckWindow = 1u << 30;

using Address = StreamIdentifier::address_type;

Address ClientAddress(const Stream& stream) {
  return stream.is_v6() ? StreamIdentifier::serialize(stream.client_addr_v6())
                        : StreamIdentifier::serialize(stream.client_addr_v4());
}

// The packet comes from the end with the given address and port.
bool SentBy(const Tins::PDU& packet, const Tins::TCP& tcp, const Address& address, uint16_t port) {
  if (tcp.sport() != port) return false;
  if (const auto* ip = packet.find_pdu<Tins::IP>()) {
    return StreamIdentifier::serialize(ip->src_addr()) == address;
  }
  if (const auto* ip6 = packet.find_pdu<Tins::IPv6>()) {
    return StreamIdentifier::serialize(ip6->src_addr()) == address;
  }
  return false;
}

uint32_t PayloadSize(const Tins::TCP& tcp) {
  return tcp.inner_pdu() != nullptr ? tcp.inner_pdu()->size() : 0;
}

// The identifier of a TCP packet's connection (none for what libtins cannot identify).
std::optional<StreamIdentifier> IdentifierOf(const Tins::PDU& packet) {
  try {
    return StreamIdentifier::make_identifier(packet);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Hashes a connection's identifier (both ends' addresses and ports; the same for either
// direction).
struct IdentifierHash {
  size_t operator()(const StreamIdentifier& id) const {
    uint64_t words[4];
    std::memcpy(words, id.min_address.data(), 16);
    std::memcpy(words + 2, id.max_address.data(), 16);
    uint64_t h = (uint64_t{id.min_address_port} << 16) | id.max_address_port;
    for (uint64_t word : words) h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// A connection that has closed, kept to tell its late retransmissions from a new connection.
struct ClosedStream {
  Address client{};
  uint16_t clientPort = 0;
  uint32_t end[2] = {0, 0};  // next sequence number of libtins' client and server flows
};

// Closed connections remembered, the oldest forgotten first beyond this.
constexpr size_t kMaxClosedStreams = 65536;

// One followed stream: the engine's connection and how libtins' ends map to the host's sides.
struct Followed {
  uint64_t connection = 0;
  bool swapped = false;  // libtins' "client" (first sender) is the server
  int32_t SideOfClientFlow() const { return swapped ? kServer : kClient; }
  // The furthest acknowledgement of each flow's bytes by the other end: [0] of the bytes libtins'
  // client sent, [1] of its server's.
  bool acked[2] = {false, false};
  uint32_t ack[2] = {0, 0};
  // Opened by a SYN seen in the capture, with this sequence number (a retransmission of it
  // belongs to this connection, until the first payload: a SYN after that opens a new one, even
  // with the same number, as in a capture played twice).
  bool opened = false;
  uint32_t openingSeq = 0;
  bool payloadSeen = false;
};

bool IsOpeningSyn(const Tins::TCP& tcp) {
  return (tcp.flags() & Tins::TCP::SYN) != 0 && (tcp.flags() & Tins::TCP::ACK) == 0;
}

class Reader {
 public:
  Reader(const std::string& path, Engine& engine, const ReaderSettings& settings)
      : m_path(path), m_engine(engine), m_settings(settings) {
    m_follower.follow_partial_streams(true);
    // Connections stay until they close or the capture ends, however long they are idle.
    m_follower.stream_keep_alive(std::chrono::hours(24 * 365 * 100));
    m_follower.new_stream_callback([this](Stream& stream) { OnNewStream(stream); });
    m_follower.stream_termination_callback(
        [this](Stream& stream, StreamFollower::TerminationReason reason) {
          OnTerminated(stream, reason);
        });
  }

  FileResult Run();

 private:
  void OnNewStream(Stream& stream);
  void OnData(Stream& stream, bool clientFlow);
  void OnClosed(Stream& stream);
  void OnTerminated(Stream& stream, StreamFollower::TerminationReason reason);
  // Takes out-of-order bytes of a flow as lost when too many are held (or always, with force).
  void SkipGaps(Stream& stream, bool force);
  void SkipGap(Stream& stream, Flow& flow, bool clientFlow);
  // Records the packet's acknowledgement; a hole the other end has acknowledged bytes beyond is
  // lost for good (only the capture missed it), so what follows it goes on at once.
  void NoteAcknowledgement(const Tins::PDU& packet, const Tins::TCP& tcp,
                           const StreamIdentifier& id);
  void SkipAcknowledgedGaps(Stream& stream, Followed& followed);
  // A segment of a connection that has closed, within what it had sent (a retransmission, the
  // last ACK): it must not open a connection of its own. A SYN starts a new one.
  bool AfterClose(const Tins::PDU& packet, const Tins::TCP& tcp, const StreamIdentifier& id);
  // A SYN that opens a new connection on the addresses and ports of one still open (a port
  // reused, a capture of several captures one after the other): the open one ends first, as it
  // does for the peers, instead of taking the new connection's bytes as its own.
  void EndReusedConnection(const Tins::PDU& packet, const Tins::TCP& tcp, const StreamIdentifier& id);
  void Forget(Stream& stream);  // the stream ended: remembered as closed
  void Progress(pcap_t* handle, bool force);

  std::string m_path;
  Engine& m_engine;
  const ReaderSettings& m_settings;
  StreamFollower m_follower;
  std::map<const Stream*, Followed> m_streams;
  std::unordered_map<StreamIdentifier, Stream*, IdentifierHash> m_byIdentifier;
  FragmentReassembler m_fragments;
  std::unordered_map<StreamIdentifier, ClosedStream, IdentifierHash> m_closed;
  std::deque<StreamIdentifier> m_closedOrder;
  std::vector<Stream*> m_outOfOrder;  // streams that buffered a segment during the last packet
  FileResult m_result;
  uint32_t m_packetSeq = 0;     // sequence number of the TCP packet being read
  const char* m_closeReason = nullptr;  // why the stream ends, when the reader ends it
  double m_now = 0;
  uint64_t m_fileSize = 0;
  std::chrono::steady_clock::time_point m_lastProgress;
};

void Reader::OnNewStream(Stream& stream) {
  ConnectionMeta meta;
  meta.file = m_path;
  meta.ipv6 = stream.is_v6();
  meta.midStream = stream.is_partial_stream();
  meta.startTime = m_now;
  Endpoint first{meta.ipv6 ? stream.client_addr_v6().to_string() : stream.client_addr_v4().to_string(),
                 stream.client_port()};
  Endpoint second{meta.ipv6 ? stream.server_addr_v6().to_string() : stream.server_addr_v4().to_string(),
                  stream.server_port()};
  Followed followed;
  if (!meta.midStream) {
    meta.serverChosenBy = "syn";  // libtins' client sent the SYN
    followed.opened = true;
    followed.openingSeq = m_packetSeq;
  } else {
    // libtins' client is the first sender; the ports may say otherwise.
    followed.swapped = FirstSenderLooksLikeServer(first.port, second.port);
    meta.serverChosenBy =
        followed.swapped || FirstSenderLooksLikeServer(second.port, first.port) ? "port"
                                                                               : "first-sender";
  }
  meta.client = followed.swapped ? second : first;
  meta.server = followed.swapped ? first : second;
  followed.connection = m_engine.Open(std::move(meta), m_now);
  m_streams[&stream] = followed;
  m_byIdentifier[StreamIdentifier::make_identifier(stream)] = &stream;

  stream.auto_cleanup_payloads(true);
  stream.client_data_callback([this](Stream& s) { OnData(s, true); });
  stream.server_data_callback([this](Stream& s) { OnData(s, false); });
  stream.stream_closed_callback([this](Stream& s) { OnClosed(s); });
  auto outOfOrder = [this](Stream& s, uint32_t, const Stream::payload_type&) {
    m_outOfOrder.push_back(&s);
  };
  stream.client_out_of_order_callback(outOfOrder);
  stream.server_out_of_order_callback(outOfOrder);
}

void Reader::OnData(Stream& stream, bool clientFlow) {
  auto it = m_streams.find(&stream);
  if (it == m_streams.end()) return;
  const Stream::payload_type& payload = clientFlow ? stream.client_payload() : stream.server_payload();
  if (payload.empty()) return;
  it->second.payloadSeen = true;
  const int32_t side = clientFlow ? it->second.SideOfClientFlow() : 3 - it->second.SideOfClientFlow();
  m_engine.Data(it->second.connection, side,
                std::string(reinterpret_cast<const char*>(payload.data()), payload.size()), m_now);
}

// Where the first hole of a flow with held segments ends: the first held segment after the
// expected sequence number (the held segments are keyed by sequence number).
uint32_t HoleEnd(Flow& flow) {
  const auto& buffered = flow.buffered_payload();
  const uint32_t expected = flow.sequence_number();
  uint32_t next = buffered.begin()->first;
  for (const auto& [seq, bytes] : buffered) {
    if (After(seq, expected) && (!After(next, expected) || After(next, seq))) next = seq;
  }
  return next;
}

void Reader::NoteAcknowledgement(const Tins::PDU& packet, const Tins::TCP& tcp,
                                 const StreamIdentifier& id) {
  if ((tcp.flags() & Tins::TCP::ACK) == 0 || (tcp.flags() & Tins::TCP::RST) != 0) return;
  auto found = m_byIdentifier.find(id);
  if (found == m_byIdentifier.end()) return;
  Stream& stream = *found->second;
  auto it = m_streams.find(&stream);
  if (it == m_streams.end()) return;
  const bool fromClient = SentBy(packet, tcp, ClientAddress(stream), stream.client_port());
  // A packet from the client acknowledges the server's bytes, and the other way round.
  const int index = fromClient ? 1 : 0;
  Followed& followed = it->second;
  const uint32_t ack = tcp.ack_seq();
  if (!followed.acked[index] || After(ack, followed.ack[index])) {
    followed.acked[index] = true;
    followed.ack[index] = ack;
  }
  SkipAcknowledgedGaps(stream, followed);
}

void Reader::SkipAcknowledgedGaps(Stream& stream, Followed& followed) {
  for (bool clientFlow : {true, false}) {
    const int index = clientFlow ? 0 : 1;
    if (!followed.acked[index]) continue;
    Flow& flow = clientFlow ? stream.client_flow() : stream.server_flow();
    for (int rounds = 0; rounds < 1024 && !flow.buffered_payload().empty(); ++rounds) {
      // Acknowledged up to the held bytes at least: the peer has every byte of the hole.
      const uint32_t end = HoleEnd(flow);
      const uint32_t ack = followed.ack[index];
      if (After(end, ack) || ack - end >= kAckWindow) break;
      SkipGap(stream, flow, clientFlow);
    }
  }
}

void Reader::SkipGap(Stream& stream, Flow& flow, bool clientFlow) {
  auto it = m_streams.find(&stream);
  if (it == m_streams.end()) return;
  const auto& buffered = flow.buffered_payload();
  if (buffered.empty()) return;
  const uint32_t expected = flow.sequence_number();
  const uint32_t next = HoleEnd(flow);
  const uint32_t missing = next - expected;
  const int32_t side = clientFlow ? it->second.SideOfClientFlow() : 3 - it->second.SideOfClientFlow();
  m_engine.Gap(it->second.connection, side, missing, m_now);
  // What is held from the hole's end on, as far as it runs without another hole, goes on now;
  // then the flow continues behind it (advancing drops the segments taken).
  std::string run;
  uint32_t cursor = next;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [seq, bytes] : buffered) {
      const int32_t before = static_cast<int32_t>(cursor - seq);  // bytes of it already taken
      if (before < 0 || static_cast<size_t>(before) >= bytes.size()) continue;
      run.append(reinterpret_cast<const char*>(bytes.data()) + before, bytes.size() - before);
      cursor += static_cast<uint32_t>(bytes.size() - before);
      grew = true;
    }
  }
  flow.advance_sequence(cursor);
  if (!run.empty()) m_engine.Data(it->second.connection, side, std::move(run), m_now);
}

void Reader::SkipGaps(Stream& stream, bool force) {
  for (bool clientFlow : {true, false}) {
    Flow& flow = clientFlow ? stream.client_flow() : stream.server_flow();
    // Each skip delivers what follows the hole, up to the next hole.
    for (int rounds = 0; rounds < 1024 && !flow.buffered_payload().empty(); ++rounds) {
      const bool tooMuch = flow.total_buffered_bytes() > m_settings.maxOutOfOrderBytes ||
                           flow.buffered_payload().size() > kMaxOutOfOrderSegments;
      if (!force && !tooMuch) break;
      SkipGap(stream, flow, clientFlow);
    }
  }
}

void Reader::OnClosed(Stream& stream) {
  auto it = m_streams.find(&stream);
  if (it == m_streams.end()) return;
  SkipGaps(stream, true);
  const bool reset = stream.client_flow().state() == Flow::RST_SENT ||
                     stream.server_flow().state() == Flow::RST_SENT;
  m_engine.Close(it->second.connection,
                 m_closeReason != nullptr ? m_closeReason : reset ? "rst" : "fin", m_now);
  m_streams.erase(it);
  Forget(stream);
}

void Reader::EndReusedConnection(const Tins::PDU& packet, const Tins::TCP& tcp,
                                 const StreamIdentifier& id) {
  auto found = m_byIdentifier.find(id);
  if (found == m_byIdentifier.end()) return;
  Stream& stream = *found->second;
  auto it = m_streams.find(&stream);
  if (it == m_streams.end()) return;
  const Followed& followed = it->second;
  if (followed.opened && tcp.seq() == followed.openingSeq && !followed.payloadSeen) return;  // again
  // libtins ends a stream on a reset: one from the SYN's sender, in sequence, ends the old one.
  std::unique_ptr<Tins::PDU> reset(packet.clone());
  auto* resetTcp = reset->find_pdu<Tins::TCP>();
  if (resetTcp == nullptr) return;
  const bool fromClient = SentBy(packet, tcp, ClientAddress(stream), stream.client_port());
  resetTcp->flags(Tins::TCP::RST | Tins::TCP::ACK);
  resetTcp->seq(fromClient ? stream.client_flow().sequence_number()
                           : stream.server_flow().sequence_number());
  m_closeReason = "new connection on the same ports";
  try {
    m_follower.process_packet(*reset);
  } catch (const std::exception&) {
  }
  m_closeReason = nullptr;
}

void Reader::Forget(Stream& stream) {
  const StreamIdentifier id = StreamIdentifier::make_identifier(stream);
  m_byIdentifier.erase(id);
  ClosedStream closed;
  closed.client = ClientAddress(stream);
  closed.clientPort = stream.client_port();
  closed.end[0] = stream.client_flow().sequence_number();
  closed.end[1] = stream.server_flow().sequence_number();
  if (m_closed.insert_or_assign(id, closed).second) m_closedOrder.push_back(id);
  if (m_closedOrder.size() > kMaxClosedStreams) {
    m_closed.erase(m_closedOrder.front());
    m_closedOrder.pop_front();
  }
}

bool Reader::AfterClose(const Tins::PDU& packet, const Tins::TCP& tcp, const StreamIdentifier& id) {
  auto found = m_closed.find(id);
  if (found == m_closed.end()) return false;
  if (IsOpeningSyn(tcp)) {
    m_closed.erase(found);  // the ends open a new connection (its id stays in the order queue)
    return false;
  }
  const ClosedStream& closed = found->second;
  const uint32_t end = closed.end[SentBy(packet, tcp, closed.client, closed.clientPort) ? 0 : 1];
  // Up to the FIN's sequence number, which counts one.
  const uint32_t last = tcp.seq() + PayloadSize(tcp);
  return !After(last, end + 1) && end + 1 - last < kAckWindow;
}

void Reader::OnTerminated(Stream& stream, StreamFollower::TerminationReason reason) {
  auto it = m_streams.find(&stream);
  if (it == m_streams.end()) return;
  SkipGaps(stream, true);
  const char* why = reason == StreamFollower::TIMEOUT           ? "idle timeout"
                    : reason == StreamFollower::BUFFERED_DATA ? "too much out-of-order data"
                                                              : "too many selective acknowledgements";
  m_engine.Close(it->second.connection, why, m_now);
  m_streams.erase(it);
  Forget(stream);
}

void Reader::Progress(pcap_t* handle, bool force) {
  if (!m_settings.progress) return;
  if (!force && m_result.packets % 256 != 0) return;  // the clock is read now and then
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - m_lastProgress < std::chrono::milliseconds(500)) return;
  m_lastProgress = now;
  ReadProgress progress;
  progress.file = m_path;
  progress.fileSize = m_fileSize;
  if (FILE* file = pcap_file(handle)) {
    const long at = ftell(file);
    if (at > 0) progress.bytesRead = static_cast<uint64_t>(at);
  }
  progress.packets = m_result.packets;
  progress.openConnections = m_engine.OpenConnections();
  m_settings.progress(progress);
}

FileResult Reader::Run() {
  m_result.file = m_path;
  m_engine.BeginFile(m_path);
  const auto started = std::chrono::steady_clock::now();
  struct stat info {};
  if (stat(m_path.c_str(), &info) == 0) m_fileSize = static_cast<uint64_t>(info.st_size);

  std::array<char, PCAP_ERRBUF_SIZE> error{};
  pcap_t* handle = pcap_open_offline_with_tstamp_precision(m_path.c_str(),
                                                           PCAP_TSTAMP_PRECISION_MICRO, error.data());
  if (handle == nullptr) {
    m_result.usable = false;
    m_result.error = error.data();
    // libpcap names the file itself; the report names it already.
    if (m_result.error.rfind(m_path + ": ", 0) == 0) m_result.error.erase(0, m_path.size() + 2);
    m_engine.EndFile(m_result, m_now);
    return m_result;
  }
  const int linkType = pcap_datalink(handle);
  if (!LinkTypeSupported(linkType)) {
    const char* name = pcap_datalink_val_to_name(linkType);
    m_result.usable = false;
    m_result.error = "link type " + std::to_string(linkType) + " (" +
                     (name != nullptr ? name : "unknown") + ") is not supported";
    pcap_close(handle);
    m_engine.EndFile(m_result, m_now);
    return m_result;
  }

  m_lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int status = pcap_next_ex(handle, &header, &data);
    if (status == PCAP_ERROR_BREAK) break;  // end of file
    if (status != 1) {
      m_result.usable = false;
      m_result.error = std::string("after packet ") + std::to_string(m_result.packets) + ": " +
                       pcap_geterr(handle);
      break;
    }
    ++m_result.packets;
    m_result.bytes += header->caplen;
    m_now = Seconds(header->ts);
    std::unique_ptr<Tins::PDU> pdu;
    try {
      pdu = ParseFrame(linkType, data, header->caplen);
    } catch (const std::exception&) {
      pdu.reset();  // malformed frame (or an IPv6 fragment)
    }
    if (m_fragments.Process(linkType, data, header->caplen, &pdu) ==
        FragmentReassembler::Result::Held) {
      Progress(handle, false);
      continue;
    }
    const Tins::TCP* tcp = pdu ? pdu->find_pdu<Tins::TCP>() : nullptr;
    if (tcp == nullptr) {
      ++m_result.skippedPackets;
    } else {
      ++m_result.tcpPackets;
      const std::optional<StreamIdentifier> id = IdentifierOf(*pdu);
      m_packetSeq = tcp->seq();
      if (id && IsOpeningSyn(*tcp)) EndReusedConnection(*pdu, *tcp, *id);
      if (id && AfterClose(*pdu, *tcp, *id)) {
        Progress(handle, false);
        continue;
      }
      // What the packet acknowledges was received before it was sent.
      if (id) NoteAcknowledgement(*pdu, *tcp, *id);
      // With the capture's time (the follower would read the clock for every packet otherwise);
      // the packet only borrows the PDU.
      Tins::Packet packet(pdu.get(), Tins::Timestamp(header->ts), Tins::Packet::own_pdu());
      try {
        m_follower.process_packet(packet);
      } catch (const std::exception&) {
        ++m_result.skippedPackets;
      }
      packet.release_pdu();
      // A stream that holds too much out of order takes the hole as lost.
      for (Stream* stream : m_outOfOrder) {
        if (m_streams.count(stream) != 0) SkipGaps(*stream, false);
      }
      // A segment held behind a hole the other end has acknowledged goes on now.
      for (Stream* stream : m_outOfOrder) {
        auto it = m_streams.find(stream);
        if (it != m_streams.end()) SkipAcknowledgedGaps(*stream, it->second);
      }
      m_outOfOrder.clear();
    }
    Progress(handle, false);
  }
  Progress(handle, true);
  pcap_close(handle);

  // The capture ends: what is held after holes is delivered, then every connection closes.
  for (auto& [stream, followed] : m_streams) SkipGaps(const_cast<Stream&>(*stream), true);
  m_streams.clear();
  m_byIdentifier.clear();
  m_result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  m_engine.EndFile(m_result, m_now);
  return m_result;
}

}  // namespace

bool FirstSenderLooksLikeServer(uint16_t senderPort, uint16_t receiverPort) {
  const bool senderService = IsServicePort(senderPort);
  const bool receiverService = IsServicePort(receiverPort);
  if (senderService != receiverService) return senderService;
  const bool senderLow = senderPort < 1024;
  const bool receiverLow = receiverPort < 1024;
  if (senderLow != receiverLow) return senderLow;
  return false;
}

FileResult ReplayCaptureFile(const std::string& path, Engine& engine,
                             const ReaderSettings& settings) {
  Reader reader(path, engine, settings);
  return reader.Run();
}

}  // namespace prtc::replay
