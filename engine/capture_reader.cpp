#include "capture_reader.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "capture_file.h"
#include "ip_fragments.h"
#include "packet_decoder.h"
#include "tcp_reassembly.h"

namespace prtc::replay {
namespace {

using State = TcpDirection::State;
using Address = std::array<uint8_t, 16>;

// Ports of services the host cares about, and a few common ones; a port here is a server port.
constexpr std::array<uint16_t, 16> kServicePorts{21,   80,   443,  1080, 2041, 3128, 5050, 5190,
                                                 5222, 5223, 5269, 8080, 8443, 1863, 990,  25};

// Segments held out of order by one direction before the first hole is taken as lost.
constexpr size_t kMaxHeldSegments = 256;
// A connection that holds more than this (both directions) ends; the reader's own limits above
// come first in every case but both directions holding the most segments at once.
constexpr size_t kMaxConnectionSegments = 512;
constexpr uint64_t kMaxConnectionBytes = 3u << 20;

bool IsServicePort(uint16_t port) {
  for (uint16_t service : kServicePorts) {
    if (service == port) return true;
  }
  return false;
}

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Sequence number a is after b (modulo 2^32).
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// An acknowledgement further ahead than this of what a flow expects is not taken as one of its
// bytes (a stream picked up mid-way, a stray packet).
constexpr uint32_t kAckWindow = 1u << 30;

bool IsOpeningSyn(uint16_t flags) {
  return (flags & tcp_flags::kSyn) != 0 && (flags & tcp_flags::kAck) == 0;
}

// Where a segment's payload starts: after the SYN's own number on a SYN (data sent with the
// handshake, as TCP Fast Open does).
uint32_t DataSeq(const TcpSegment& segment) {
  return segment.seq + ((segment.flags & tcp_flags::kSyn) != 0 ? 1 : 0);
}

// Addresses compared as two words (they are compared for every packet).
bool SameAddress(const Address& a, const Address& b) {
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a.data(), 16);
  std::memcpy(y, b.data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// a < b, as bytes in order.
bool AddressBefore(const Address& a, const Address& b) {
  for (size_t at = 0; at < 16; at += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data() + at, 8);
    std::memcpy(&y, b.data() + at, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  return false;
}

std::string AddressText(const Address& address, bool ipv6) {
  if (ipv6) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
  }
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(address[i]);
  }
  return text;
}

// Both ends of a connection, the same for either direction.
struct ConnectionKey {
  Address low{};
  Address high{};
  uint16_t lowPort = 0;
  uint16_t highPort = 0;
  bool ipv6 = false;
  bool operator==(const ConnectionKey& other) const {
    return lowPort == other.lowPort && highPort == other.highPort && ipv6 == other.ipv6 &&
           SameAddress(low, other.low) && SameAddress(high, other.high);
  }
};

ConnectionKey KeyOf(const TcpSegment& segment) {
  ConnectionKey key;
  key.ipv6 = segment.ipv6;
  const bool sourceLow =
      AddressBefore(segment.source, segment.destination) ||
      (SameAddress(segment.source, segment.destination) && segment.sourcePort <= segment.destinationPort);
  if (sourceLow) {
    key.low = segment.source;
    key.lowPort = segment.sourcePort;
    key.high = segment.destination;
    key.highPort = segment.destinationPort;
  } else {
    key.low = segment.destination;
    key.lowPort = segment.destinationPort;
    key.high = segment.source;
    key.highPort = segment.sourcePort;
  }
  return key;
}

struct KeyHash {
  size_t operator()(const ConnectionKey& key) const {
    uint64_t words[4];
    std::memcpy(words, key.low.data(), 16);
    std::memcpy(words + 2, key.high.data(), 16);
    uint64_t h = (uint64_t{key.lowPort} << 17) | (uint64_t{key.highPort} << 1) | key.ipv6;
    for (uint64_t word : words) h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// The packet comes from the end with the given address and port.
bool SentBy(const TcpSegment& segment, const Address& address, uint16_t port) {
  return segment.sourcePort == port && SameAddress(segment.source, address);
}

// One followed connection. Its "client" is the end that sent the packet that opened it (the SYN,
// or the first packet with payload of a connection seen without its handshake); which end is the
// host's client is decided once, from the SYN or from the ports.
struct Connection {
  explicit Connection(const TcpSegment& first)
      : ipv6(first.ipv6),
        clientAddress(first.source),
        serverAddress(first.destination),
        clientPort(first.sourcePort),
        serverPort(first.destinationPort),
        clientFlow(DataSeq(first)),
        serverFlow(first.ack) {}

  uint64_t id = 0;  // the engine's
  bool ipv6;
  Address clientAddress;
  Address serverAddress;
  uint16_t clientPort;
  uint16_t serverPort;
  TcpDirection clientFlow;  // the bytes the client sent
  TcpDirection serverFlow;
  bool swapped = false;  // the first sender is the host's server
  int32_t SideOfClientFlow() const { return swapped ? kServer : kClient; }
  // The furthest acknowledgement of each flow's bytes by the other end: [0] of the bytes the
  // client sent, [1] of the server's.
  bool acked[2] = {false, false};
  uint32_t ack[2] = {0, 0};
  // Opened by a SYN seen in the capture, with this sequence number (a retransmission of it
  // belongs to this connection, until the first payload: a SYN after that opens a new one, even
  // with the same number, as in a capture played twice).
  bool opened = false;
  uint32_t openingSeq = 0;
  bool payloadSeen = false;

  bool InClientFlow(const TcpSegment& segment) const {
    return segment.destinationPort == serverPort && SameAddress(segment.destination, serverAddress);
  }
  bool Finished() const {
    const State client = clientFlow.GetState();
    const State server = serverFlow.GetState();
    if (client == State::kRstSent || server == State::kRstSent) return true;
    return client == State::kFinSent && server == State::kFinSent;
  }
};

// A connection that has closed: what tells its late retransmissions from a new connection.
struct ClosedConnection {
  Address client{};
  uint16_t clientPort = 0;
  uint32_t end[2] = {0, 0};  // next sequence number of the client's and the server's flows
};

// Closed connections remembered, the oldest forgotten first beyond this.
constexpr size_t kMaxClosedConnections = 65536;

class Reader {
 public:
  Reader(const std::string& path, Engine& engine, const ReaderSettings& settings)
      : m_path(path), m_engine(engine), m_settings(settings) {}

  FileResult Run();

 private:
  // What the reader knows of one pair of ends: the connection open on them, and the last one
  // that closed (kept to tell its late retransmissions from a new connection).
  struct Slot {
    std::unique_ptr<Connection> open;  // held apart: most slots are of closed connections
    bool closed = false;
    ClosedConnection last;
  };
  using Slots = std::unordered_map<ConnectionKey, Slot, KeyHash>;

  void OnSegment(const TcpSegment& segment);
  // Follows the segment on its connection (opening one for a SYN or for payload). False when the
  // segment is rejected (the first SYN of a direction with an MSS option of the wrong length),
  // after its flags took effect. *outOfOrder: the connection, still open, when the segment was
  // out of order.
  bool Follow(const TcpSegment& segment, const ConnectionKey& key, Slot& slot,
              Connection** outOfOrder);
  void OnNewConnection(Connection& connection, bool midStream);
  void OnData(Connection& connection, bool clientFlow, std::string_view bytes);
  void OnClosed(const ConnectionKey& key, Slot& slot);
  void OnTerminated(const ConnectionKey& key, Slot& slot);
  // Takes out-of-order bytes of a flow as lost when too many are held (or always, with force).
  void SkipGaps(Connection& connection, bool force);
  void SkipGap(Connection& connection, bool clientFlow);
  // Records the packet's acknowledgement; a hole the other end has acknowledged bytes beyond is
  // lost for good (only the capture missed it), so what follows it goes on at once.
  void NoteAcknowledgement(const TcpSegment& segment, Slot& slot);
  void SkipAcknowledgedGaps(Connection& connection);
  // A segment of a connection that has closed, within what it had sent (a retransmission, the
  // last ACK): it must not open a connection of its own. A SYN starts a new one.
  bool AfterClose(const TcpSegment& segment, Slot& slot);
  // A SYN that opens a new connection on the addresses and ports of one still open (a port
  // reused, a capture of several captures one after the other): the open one ends first, as it
  // does for the peers, instead of taking the new connection's bytes as its own.
  void EndReusedConnection(const TcpSegment& segment, const ConnectionKey& key, Slot& slot);
  void Forget(const ConnectionKey& key, Slot& slot);  // the open connection is remembered as closed
  void Progress(const CaptureFile& file, bool force);

  std::string m_path;
  Engine& m_engine;
  const ReaderSettings& m_settings;
  Slots m_slots;
  const Slot* m_current = nullptr;  // the slot of the packet being read
  // The slot of the last packet and its key: most packets follow one of their own connection.
  Slot* m_lastSlot = nullptr;
  ConnectionKey m_lastKey;
  FragmentReassembler m_fragments;
  std::deque<ConnectionKey> m_closedOrder;  // keys remembered as closed, oldest first
  FileResult m_result;
  uint32_t m_packetSeq = 0;             // sequence number of the TCP packet being read
  const char* m_closeReason = nullptr;  // why the connection ends, when the reader ends it
  double m_now = 0;
  uint64_t m_fileSize = 0;
  std::chrono::steady_clock::time_point m_lastProgress;
};

bool Reader::Follow(const TcpSegment& segment, const ConnectionKey& key, Slot& slot,
                    Connection** outOfOrder) {
  *outOfOrder = nullptr;
  if (!slot.open) {
    // A SYN (without ACK, FIN or reset; ECN's ECE and CWR and PSH may be set) opens a
    // connection; so does payload, of one seen mid-way.
    const bool syn = (segment.flags & (tcp_flags::kSyn | tcp_flags::kAck | tcp_flags::kFin |
                                       tcp_flags::kRst)) == tcp_flags::kSyn;
    if (!syn && segment.payloadSize == 0) return true;
    slot.open = std::make_unique<Connection>(segment);
    OnNewConnection(*slot.open, !syn);
    if (!syn) {
      slot.open->clientFlow.SetState(State::kEstablished);
      slot.open->serverFlow.SetState(State::kEstablished);
    }
  }
  Connection& connection = *slot.open;
  const bool clientFlow = connection.InClientFlow(segment);
  TcpDirection& flow = clientFlow ? connection.clientFlow : connection.serverFlow;
  if (flow.UpdateState(segment.flags, segment.seq) && segment.badMss) return false;
  bool held = false;
  if (segment.payloadSize > 0) {
    const TcpDirection::Received received =
        flow.Receive(DataSeq(segment), segment.payload, segment.payloadSize);
    held = received.outOfOrder;
    if (received.added) OnData(connection, clientFlow, received.bytes);
  }
  if (connection.Finished()) {
    OnClosed(key, slot);
    return true;
  }
  if (connection.clientFlow.HeldSegments() + connection.serverFlow.HeldSegments() >
          kMaxConnectionSegments ||
      connection.clientFlow.HeldBytes() + connection.serverFlow.HeldBytes() > kMaxConnectionBytes) {
    OnTerminated(key, slot);
    return true;
  }
  if (held) *outOfOrder = &connection;
  return true;
}

void Reader::OnNewConnection(Connection& connection, bool midStream) {
  ConnectionMeta meta;
  meta.file = m_path;
  meta.ipv6 = connection.ipv6;
  meta.midStream = midStream;
  meta.startTime = m_now;
  Endpoint first{AddressText(connection.clientAddress, connection.ipv6), connection.clientPort};
  Endpoint second{AddressText(connection.serverAddress, connection.ipv6), connection.serverPort};
  if (!midStream) {
    meta.serverChosenBy = "syn";  // the first sender sent the SYN
    connection.opened = true;
    connection.openingSeq = m_packetSeq;
  } else {
    // The first sender is taken as the client unless the ports say otherwise.
    connection.swapped = FirstSenderLooksLikeServer(first.port, second.port);
    meta.serverChosenBy =
        connection.swapped || FirstSenderLooksLikeServer(second.port, first.port) ? "port"
                                                                                 : "first-sender";
  }
  meta.client = connection.swapped ? second : first;
  meta.server = connection.swapped ? first : second;
  connection.id = m_engine.Open(std::move(meta), m_now);
}

void Reader::OnData(Connection& connection, bool clientFlow, std::string_view bytes) {
  if (bytes.empty()) return;
  connection.payloadSeen = true;
  const int32_t side = clientFlow ? connection.SideOfClientFlow() : 3 - connection.SideOfClientFlow();
  m_engine.Data(connection.id, side, bytes, m_now);
}

void Reader::NoteAcknowledgement(const TcpSegment& segment, Slot& slot) {
  if ((segment.flags & tcp_flags::kAck) == 0 || (segment.flags & tcp_flags::kRst) != 0) return;
  if (!slot.open) return;
  Connection& connection = *slot.open;
  // A packet from the client acknowledges the server's bytes, and the other way round.
  const int index = SentBy(segment, connection.clientAddress, connection.clientPort) ? 1 : 0;
  if (!connection.acked[index] || After(segment.ack, connection.ack[index])) {
    connection.acked[index] = true;
    connection.ack[index] = segment.ack;
  }
  if (connection.clientFlow.Holding() || connection.serverFlow.Holding()) {
    SkipAcknowledgedGaps(connection);
  }
}

void Reader::SkipAcknowledgedGaps(Connection& connection) {
  if (!connection.clientFlow.Holding() && !connection.serverFlow.Holding()) return;
  for (bool clientFlow : {true, false}) {
    const int index = clientFlow ? 0 : 1;
    if (!connection.acked[index]) continue;
    const TcpDirection& flow = clientFlow ? connection.clientFlow : connection.serverFlow;
    for (int rounds = 0; rounds < 1024 && flow.Holding(); ++rounds) {
      // Acknowledged up to the held bytes at least: the peer has every byte of the hole.
      const uint32_t end = flow.HoleEnd();
      const uint32_t ack = connection.ack[index];
      if (After(end, ack) || ack - end >= kAckWindow) break;
      SkipGap(connection, clientFlow);
    }
  }
}

void Reader::SkipGap(Connection& connection, bool clientFlow) {
  TcpDirection& flow = clientFlow ? connection.clientFlow : connection.serverFlow;
  if (!flow.Holding()) return;
  uint32_t missing = 0;
  std::string run = flow.SkipHole(&missing);
  const int32_t side = clientFlow ? connection.SideOfClientFlow() : 3 - connection.SideOfClientFlow();
  m_engine.Gap(connection.id, side, missing, m_now);
  if (!run.empty()) m_engine.Data(connection.id, side, run, m_now);
}

void Reader::SkipGaps(Connection& connection, bool force) {
  for (bool clientFlow : {true, false}) {
    const TcpDirection& flow = clientFlow ? connection.clientFlow : connection.serverFlow;
    // Each skip delivers what follows the hole, up to the next hole.
    for (int rounds = 0; rounds < 1024 && flow.Holding(); ++rounds) {
      const bool tooMuch =
          flow.HeldBytes() > m_settings.maxOutOfOrderBytes || flow.HeldSegments() > kMaxHeldSegments;
      if (!force && !tooMuch) break;
      SkipGap(connection, clientFlow);
    }
  }
}

void Reader::OnClosed(const ConnectionKey& key, Slot& slot) {
  Connection& connection = *slot.open;
  SkipGaps(connection, true);
  const bool reset = connection.clientFlow.GetState() == State::kRstSent ||
                     connection.serverFlow.GetState() == State::kRstSent;
  m_engine.Close(connection.id, m_closeReason != nullptr ? m_closeReason : reset ? "rst" : "fin",
                 m_now);
  Forget(key, slot);
}

void Reader::OnTerminated(const ConnectionKey& key, Slot& slot) {
  SkipGaps(*slot.open, true);
  m_engine.Close(slot.open->id, "too much out-of-order data", m_now);
  Forget(key, slot);
}

void Reader::EndReusedConnection(const TcpSegment& segment, const ConnectionKey& key, Slot& slot) {
  if (!slot.open) return;
  const Connection& connection = *slot.open;
  if (connection.opened && segment.seq == connection.openingSeq && !connection.payloadSeen) {
    return;  // the opening SYN again
  }
  // A reset from the SYN's sender, in sequence, ends the old one (the SYN's payload, if any, is
  // the new connection's).
  TcpSegment reset = segment;
  reset.flags = tcp_flags::kRst | tcp_flags::kAck;
  reset.payloadSize = 0;
  reset.seq = SentBy(segment, connection.clientAddress, connection.clientPort)
                  ? connection.clientFlow.Next()
                  : connection.serverFlow.Next();
  m_closeReason = "new connection on the same ports";
  Connection* ignored = nullptr;
  Follow(reset, key, slot, &ignored);
  m_closeReason = nullptr;
}

void Reader::Forget(const ConnectionKey& key, Slot& slot) {
  const Connection& connection = *slot.open;
  if (!slot.closed) m_closedOrder.push_back(key);
  slot.closed = true;
  slot.last.client = connection.clientAddress;
  slot.last.clientPort = connection.clientPort;
  slot.last.end[0] = connection.clientFlow.Next();
  slot.last.end[1] = connection.serverFlow.Next();
  slot.open.reset();
  if (m_closedOrder.size() > kMaxClosedConnections) {
    auto oldest = m_slots.find(m_closedOrder.front());
    m_closedOrder.pop_front();
    if (oldest != m_slots.end()) {
      oldest->second.closed = false;
      // The slot of the packet being read goes when the packet is done.
      if (!oldest->second.open && &oldest->second != m_current) {
        if (&oldest->second == m_lastSlot) m_lastSlot = nullptr;
        m_slots.erase(oldest);
      }
    }
  }
}

bool Reader::AfterClose(const TcpSegment& segment, Slot& slot) {
  if (!slot.closed) return false;
  if (IsOpeningSyn(segment.flags)) {
    slot.closed = false;  // the ends open a new connection (its key stays in the order queue)
    return false;
  }
  const ClosedConnection& closed = slot.last;
  const uint32_t end = closed.end[SentBy(segment, closed.client, closed.clientPort) ? 0 : 1];
  // Up to the FIN's sequence number, which counts one.
  const uint32_t last = segment.seq + segment.payloadSize;
  return !After(last, end + 1) && end + 1 - last < kAckWindow;
}

void Reader::OnSegment(const TcpSegment& segment) {
  const ConnectionKey key = KeyOf(segment);
  if (m_lastSlot == nullptr || !(key == m_lastKey)) {
    m_lastSlot = &m_slots.try_emplace(key).first->second;
    m_lastKey = key;
  }
  Slot& slot = *m_lastSlot;
  m_current = &slot;
  m_packetSeq = segment.seq;
  if (IsOpeningSyn(segment.flags)) EndReusedConnection(segment, key, slot);
  if (!AfterClose(segment, slot)) {
    // What the packet acknowledges was received before it was sent.
    NoteAcknowledgement(segment, slot);
    Connection* outOfOrder = nullptr;
    if (!Follow(segment, key, slot, &outOfOrder)) ++m_result.skippedPackets;
    if (outOfOrder != nullptr) {
      // A connection that holds too much out of order takes the hole as lost; a segment held
      // behind a hole the other end has acknowledged goes on now.
      SkipGaps(*outOfOrder, false);
      SkipAcknowledgedGaps(*outOfOrder);
    }
  }
  m_current = nullptr;
  if (!slot.open && !slot.closed) {
    m_slots.erase(key);
    m_lastSlot = nullptr;
  }
}

void Reader::Progress(const CaptureFile& file, bool force) {
  if (!m_settings.progress) return;
  if (!force && m_result.packets % 256 != 0) return;  // the clock is read now and then
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - m_lastProgress < std::chrono::milliseconds(500)) return;
  m_lastProgress = now;
  ReadProgress progress;
  progress.file = m_path;
  progress.fileSize = m_fileSize;
  progress.bytesRead = file.Position();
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

  CaptureFile file;
  if (!file.Open(m_path, &m_result.error)) {
    m_result.usable = false;
    // libpcap names the file itself; the report names it already.
    if (m_result.error.rfind(m_path + ": ", 0) == 0) m_result.error.erase(0, m_path.size() + 2);
    m_engine.EndFile(m_result, m_now);
    return m_result;
  }
  const int linkType = file.LinkType();
  if (!LinkTypeDecodable(linkType)) {
    const char* name = pcap_datalink_val_to_name(linkType);
    m_result.usable = false;
    m_result.error = "link type " + std::to_string(linkType) + " (" +
                     (name != nullptr ? name : "unknown") + ") is not supported";
    m_engine.EndFile(m_result, m_now);
    return m_result;
  }

  m_lastProgress = std::chrono::steady_clock::now();
  DecodedFrame frame;
  CapturedPacket packet;
  for (;;) {
    const CaptureFile::Status status = file.Next(&packet);
    if (status == CaptureFile::Status::kEnd) break;
    if (status == CaptureFile::Status::kError) {
      m_result.usable = false;
      m_result.error =
          std::string("after packet ") + std::to_string(m_result.packets) + ": " + file.Error();
      break;
    }
    ++m_result.packets;
    m_result.bytes += packet.size;
    m_now = Seconds(packet.time);
    Decoded decoded = DecodeFrame(linkType, packet.data, packet.size, &frame);
    if (decoded == Decoded::kIpv4Fragment || decoded == Decoded::kIpv6Fragment) {
      switch (m_fragments.Process(decoded, frame)) {
        case FragmentReassembler::Result::Held:
          Progress(file, false);
          continue;
        case FragmentReassembler::Result::Reassembled: {
          const std::vector<uint8_t>& datagram = m_fragments.Datagram();
          decoded = datagram.empty() ? Decoded::kOther
                                     : DecodeDatagram(datagram.data(),
                                                      static_cast<uint32_t>(datagram.size()), &frame);
          break;
        }
        case FragmentReassembler::Result::Whole:
          decoded = Decoded::kOther;  // a fragment header and nothing that can be put together
          break;
      }
    }
    if (decoded != Decoded::kTcp) {
      ++m_result.skippedPackets;
    } else {
      ++m_result.tcpPackets;
      OnSegment(frame.segment);
    }
    Progress(file, false);
  }
  Progress(file, true);

  // The capture ends: what is held after holes is delivered, connection by connection in the
  // order they opened, then every connection closes.
  std::vector<Connection*> open;
  for (auto& [key, slot] : m_slots) {
    if (slot.open) open.push_back(slot.open.get());
  }
  std::sort(open.begin(), open.end(),
            [](const Connection* a, const Connection* b) { return a->id < b->id; });
  for (Connection* connection : open) SkipGaps(*connection, true);
  m_slots.clear();
  m_lastSlot = nullptr;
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
