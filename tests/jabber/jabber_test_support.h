#pragma once
// A Jabber connection driven through the exported entry points by the host simulator, and
// zlib streams standing for the peers of a compressed session.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/plugin_context.h"
#include "host/host.h"
#include "host/scripted_policy.h"
#include "jabber/jabber_connection.h"
#include "prtc/prtc.h"

namespace prtc::jabber::test {

inline constexpr const char* kClientHeader =
    "<?xml version='1.0' ?><stream:stream to='example.com' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
inline constexpr const char* kServerHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='abc' from='example.com' version='1.0' "
    "xml:lang='en'>";

struct JabberSession {
  host::Host host{PRTC_HOST_API(jbr, prtc_piJabber)};
  std::shared_ptr<host::ScriptedPolicy> policy = std::make_shared<host::ScriptedPolicy>();
  host::HostConnection connection;
  host::ConnectionHandle handle;

  explicit JabberSession(uint32_t holdBackCap = kDefaultHoldBackCap) {
    Plugin().m_holdBackCap = holdBackCap;
    connection.SetPolicy(policy);
    handle = host.Connect(connection);
  }

  PluginContext& Plugin() { return *static_cast<PluginContext*>(host.PluginContext()); }
  JabberProtocollerContext& Jabber() {
    return *static_cast<JabberProtocollerContext*>(static_cast<ProtocollerContext*>(handle.connection));
  }
  // Detects the connection from the client's stream header.
  void Start() { host.Feed(handle, 1, kClientHeader); }
  void Process(int32_t direction, std::string_view bytes) { host.Process(handle, direction, bytes); }
  std::string Library(int32_t side) {
    return connection.Delivered(side, host::DeliverySource::Library);
  }
  std::vector<host::Delivery> LibraryDeliveries(int32_t side) {
    std::vector<host::Delivery> out;
    for (host::Delivery& d : connection.Deliveries(side)) {
      if (d.source == host::DeliverySource::Library) out.push_back(std::move(d));
    }
    return out;
  }
};

// One direction of a compressed stream as a peer writes it: sync-flushed chunks.
class PeerDeflater {
 public:
  explicit PeerDeflater(int windowBits = 15) {
    deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  }
  ~PeerDeflater() { deflateEnd(&m_stream); }
  std::string Chunk(std::string_view text) {
    std::string out(text.size() * 2 + 64, '\0');
    m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    m_stream.avail_in = static_cast<uInt>(text.size());
    m_stream.next_out = reinterpret_cast<Bytef*>(out.data());
    m_stream.avail_out = static_cast<uInt>(out.size());
    deflate(&m_stream, Z_SYNC_FLUSH);
    out.resize(out.size() - m_stream.avail_out);
    return out;
  }

 private:
  z_stream m_stream{};
};

// The receiving peer: inflates whatever it is given, keeping its state.
class PeerInflater {
 public:
  // A reader whose window is 2^windowBits bytes: a stream that reaches further back fails
  // (zlib also reaches into the output of the same step, so a small window takes small steps).
  explicit PeerInflater(int windowBits = 15) : m_step(std::min(4096, 1 << (windowBits - 3))) {
    inflateInit2(&m_stream, windowBits);
  }
  ~PeerInflater() { inflateEnd(&m_stream); }
  // Appends what the bytes inflate to; false on a zlib error.
  bool Feed(std::string_view bytes, std::string& text) {
    m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    m_stream.avail_in = static_cast<uInt>(bytes.size());
    char buffer[4096];
    for (;;) {
      m_stream.next_out = reinterpret_cast<Bytef*>(buffer);
      m_stream.avail_out = uInt(m_step);
      const int status = inflate(&m_stream, Z_SYNC_FLUSH);
      text.append(buffer, m_step - m_stream.avail_out);
      if (status == Z_BUF_ERROR) return true;
      if (status != Z_OK) return false;
      if (m_stream.avail_in == 0 && m_stream.avail_out != 0) return true;
    }
  }

 private:
  z_stream m_stream{};
  size_t m_step;
};

inline constexpr const char* kCompress =
    "<compress xmlns='http://jabber.org/protocol/compress'><method>zlib</method></compress>";
inline constexpr const char* kCompressed = "<compressed xmlns='http://jabber.org/protocol/compress'/>";

// Starts the session and negotiates compression.
inline void Negotiate(JabberSession& s, const char* request = kCompress) {
  s.Start();
  s.Process(1, request);
  s.Process(2, kCompressed);
}

// Inflates the library's deliveries to `side` from index `from` on.
inline std::string PeerReads(JabberSession& s, int32_t side, size_t from, PeerInflater& peer) {
  std::string text;
  const auto deliveries = s.LibraryDeliveries(side);
  for (size_t i = from; i < deliveries.size(); ++i) {
    EXPECT_TRUE(peer.Feed(deliveries[i].bytes, text)) << "delivery " << i;
  }
  return text;
}

}  // namespace prtc::jabber::test
