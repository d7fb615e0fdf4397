// Writes a capture of scripted TCP dialogues: handshake, data in segments, close. Timestamps and
// sequence numbers are fixed by the script, so the same script always gives the same file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Tins {
class PacketWriter;
class PDU;
}

namespace prtc::samplegen {

struct Address {
  std::string ip;  // IPv4 or IPv6 text
  uint16_t port = 0;
};

class CaptureBuilder {
 public:
  // Throws std::runtime_error when the file cannot be created.
  explicit CaptureBuilder(const std::string& path);
  ~CaptureBuilder();

  class Connection {
   public:
    // Bytes from one side, cut into segments of at most mss bytes, each acknowledged.
    void Send(bool fromClient, std::string_view bytes, size_t mss = 1460);
    void ClientSends(std::string_view bytes) { Send(true, bytes); }
    void ServerSends(std::string_view bytes) { Send(false, bytes); }
    // Bytes from one side that the capture misses: the sequence numbers move on, nothing is
    // written (the peer's next segments acknowledge them).
    void Lose(bool fromClient, size_t bytes) { m_seq[fromClient ? 0 : 1] += static_cast<uint32_t>(bytes); }
    // FIN from both sides (the client first unless the server closes).
    void Close(bool serverFirst = false);

   private:
    friend class CaptureBuilder;
    Connection(CaptureBuilder& out, Address client, Address server, uint32_t clientSeq,
               uint32_t serverSeq);
    void Segment(bool fromClient, uint8_t flags, std::string_view payload);
    CaptureBuilder& m_out;
    Address m_client;
    Address m_server;
    bool m_v6 = false;
    uint32_t m_seq[2];  // next sequence number: [0] client, [1] server
  };

  // SYN, SYN-ACK, ACK.
  Connection Open(const Address& client, const Address& server);

  // Capture time moves on by this much (every packet adds 1 ms).
  void Wait(double seconds) { m_time += seconds; }

  // Connections opened from now on have a client address of their own for each variant (0: the
  // address the dialogue gives), so one dialogue can be written many times into a capture.
  void SetClientVariant(uint32_t variant) { m_variant = variant; }
  // TCP payload bytes written so far.
  uint64_t PayloadBytes() const { return m_payloadBytes; }

 private:
  void WriteFrame(Tins::PDU& frame);
  friend class Connection;
  std::unique_ptr<Tins::PacketWriter> m_writer;
  double m_time = 1700000000.0;
  uint32_t m_nextSeq = 0x10000000;
  uint32_t m_variant = 0;
  uint64_t m_payloadBytes = 0;
};

}  // namespace prtc::samplegen
