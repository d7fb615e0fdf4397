// The live front end on loopback sockets: a client socket accepted by the test plays the
// redirected connection, a listening socket the destination.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "live_engine.h"
#include "replay_test_support.h"
#include "test_protocol.h"

namespace prtc::replay::test {
namespace {

class Socket {
 public:
  explicit Socket(int fd = -1) : m_fd(fd) {}
  Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  ~Socket() {
    if (m_fd >= 0) close(m_fd);
  }
  int fd() const { return m_fd; }
  int Release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

SocketAddress Loopback(uint16_t port) {
  SocketAddress address;
  ParseSocketAddress("127.0.0.1", port, &address);
  return address;
}

Socket ListenAnywhere(uint16_t* port) {
  Socket s(socket(AF_INET, SOCK_STREAM, 0));
  SocketAddress any = Loopback(0);
  EXPECT_EQ(bind(s.fd(), any.Get(), any.length), 0);
  EXPECT_EQ(listen(s.fd(), 16), 0);
  SocketAddress bound;
  LocalAddress(s.fd(), &bound);
  *port = bound.ToEndpoint().port;
  return s;
}

Socket Connect(uint16_t port) {
  Socket s(socket(AF_INET, SOCK_STREAM, 0));
  SocketAddress to = Loopback(port);
  EXPECT_EQ(connect(s.fd(), to.Get(), to.length), 0);
  return s;
}

Socket AcceptOne(const Socket& listener) {
  pollfd p{listener.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  return Socket(accept(listener.fd(), nullptr, nullptr));
}

void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Reads until end of input, a reset (returned as "<reset>") or 5 s.
std::string ReadToEnd(int fd, size_t limit = SIZE_MAX) {
  std::string out;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (out.size() < limit && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == ECONNRESET) out += "<reset>";
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// One connection through a live engine: client <-> engine <-> server.
struct LiveFixture {
  explicit LiveFixture(LiveSettings settings) : engine(std::move(settings), {&collector}) {
    uint16_t serverPort = 0;
    Socket destination = ListenAnywhere(&serverPort);
    uint16_t gatePort = 0;
    Socket gate = ListenAnywhere(&gatePort);
    client = Connect(gatePort);
    Socket accepted = AcceptOne(gate);
    SocketAddress peer;
    PeerAddress(accepted.fd(), &peer);
    engine.Accept(accepted.Release(), peer, Loopback(serverPort));
    server = AcceptOne(destination);
  }
  Collector collector;
  LiveEngine engine;
  Socket client;
  Socket server;
};

LiveSettings WithTestProtocol() {
  ResetTestProtocol();
  LiveSettings settings;
  settings.protocols = {TestProtocolApi()};
  return settings;
}

TEST(LiveEngine, RunsTheLibraryBetweenLiveSocketsAndPassesHalfClosesOn) {
  LiveFixture f(WithTestProtocol());
  SendAll(f.client.fd(), "HELO");
  ASSERT_EQ(ReadToEnd(f.server.fd(), 4), "HELO");
  SendAll(f.server.fd(), "MANGLE");  // processed: the library sends its own bytes
  ASSERT_EQ(ReadToEnd(f.client.fd(), 6), "mangle");
  SendAll(f.client.fd(), "HOLD me");  // held back by the library until ConnectionDone
  shutdown(f.client.fd(), SHUT_WR);
  // The first end of input ends the library's connection: the held bytes come before the FIN.
  EXPECT_EQ(ReadToEnd(f.server.fd()), "HOLD me");
  SendAll(f.server.fd(), "late words");  // forwarded by the host
  shutdown(f.server.fd(), SHUT_WR);
  EXPECT_EQ(ReadToEnd(f.client.fd()), "late words");
  const RunSummary summary = f.engine.Shutdown();
  EXPECT_EQ(summary.connections, 1u);
  ASSERT_EQ(f.collector.records.size(), 1u);
  const ConnectionRecord& r = f.collector.records[0];
  EXPECT_EQ(r.summary.protocol, "tst");
  EXPECT_EQ(r.summary.closeReason, "fin");
  EXPECT_EQ(r.meta.server.address, "127.0.0.1");
  EXPECT_TRUE(EventsOf<ViolationEvent>(r).empty());
  EXPECT_EQ(f.engine.Stats().open, 0u);
}

TEST(LiveEngine, AResetOnOneSideResetsTheOther) {
  LiveFixture f(WithTestProtocol());
  SendAll(f.client.fd(), "HELO");
  ASSERT_EQ(ReadToEnd(f.server.fd(), 4), "HELO");
  const linger hard{1, 0};
  setsockopt(f.server.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close(f.server.Release());
  EXPECT_EQ(ReadToEnd(f.client.fd()), "<reset>");
  f.engine.Shutdown();
  ASSERT_EQ(f.collector.records.size(), 1u);
  EXPECT_EQ(f.collector.records[0].summary.closeReason, "rst");
  EXPECT_EQ(f.engine.Stats().resets, 1u);
}

TEST(LiveEngine, ASideThatIsNotReadStopsItsPeersReader) {
  LiveSettings settings = WithTestProtocol();
  settings.outputBound = 64u << 10;
  settings.workerQueueBytes = 64u << 10;
  LiveFixture f(std::move(settings));
  const std::string big(32u << 20, 'x');
  std::thread writer([&] {
    SendAll(f.server.fd(), big);
    shutdown(f.server.fd(), SHUT_WR);
  });
  // The client reads nothing for a while: the gate reads only what its bounded queues and the
  // sockets' buffers hold, far less than was sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(f.engine.Stats().bytes[kServer], 16u << 20);
  const std::string received = ReadToEnd(f.client.fd());
  writer.join();
  EXPECT_EQ(received.size(), big.size());
  EXPECT_EQ(received, big);
  f.engine.Shutdown();
}

TEST(LiveEngine, ShutdownEndsOpenConnectionsAndReleasesThem) {
  LiveFixture f(WithTestProtocol());
  SendAll(f.client.fd(), "HELO");
  ASSERT_EQ(ReadToEnd(f.server.fd(), 4), "HELO");
  const RunSummary summary = f.engine.Shutdown();
  EXPECT_EQ(summary.connections, 1u);
  EXPECT_EQ(f.collector.records.at(0).summary.closeReason, "gate shutdown");
  EXPECT_EQ(ReadToEnd(f.client.fd()), "");  // FIN
  EXPECT_EQ(f.engine.Stats().open, 0u);
}

}  // namespace
}  // namespace prtc::replay::test
