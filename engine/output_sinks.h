// Delivery outputs: the delivered bytes per connection and side as files, and the delivered
// traffic as a capture (Ethernet, IPv4/IPv6, TCP with a synthetic handshake and close).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "sinks.h"

namespace Tins {
class PacketWriter;
}

namespace prtc::replay {

// DIR/conn-<id>.to-server and DIR/conn-<id>.to-client (the directory must exist).
class StreamFileSinks : public SinkFactory {
 public:
  explicit StreamFileSinks(std::string directory) : m_directory(std::move(directory)) {}
  std::unique_ptr<ConnectionSink> Open(const ConnectionMeta& meta) override;

 private:
  std::string m_directory;
};

class PcapSinks : public SinkFactory {
 public:
  // Throws std::runtime_error when the file cannot be created.
  explicit PcapSinks(const std::string& path);
  ~PcapSinks() override;
  std::unique_ptr<ConnectionSink> Open(const ConnectionMeta& meta) override;

  // One frame of the connection with the given TCP flags and payload.
  void Write(const ConnectionMeta& meta, bool fromClient, uint32_t seq, uint32_t ack,
             uint8_t flags, std::string_view payload, double time);

 private:
  std::mutex m_mutex;
  std::unique_ptr<Tins::PacketWriter> m_writer;
};

}  // namespace prtc::replay
