#include "live_connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "live_engine.h"

namespace prtc::replay {
namespace {

constexpr int kPollMs = 200;  // how often a waiting thread looks at the abort flag

void SetNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void SetResetOnClose(int fd) {
  const linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
}

}  // namespace

// Hands the library's and the host's deliveries to the connection's output queues.
class LiveConnection::Forwarder : public SinkFactory, public ConnectionSink {
 public:
  explicit Forwarder(LiveConnection& owner) : m_owner(owner) {}
  std::unique_ptr<ConnectionSink> Open(const ConnectionMeta&) override {
    return std::make_unique<Handle>(*this);
  }
  void Delivered(int32_t side, std::string_view bytes, bool, double) override {
    m_owner.Enqueue(side, bytes);
  }

 private:
  struct Handle : ConnectionSink {
    explicit Handle(Forwarder& f) : forwarder(f) {}
    void Delivered(int32_t side, std::string_view bytes, bool byLibrary, double time) override {
      forwarder.Delivered(side, bytes, byLibrary, time);
    }
    Forwarder& forwarder;
  };
  LiveConnection& m_owner;
};

LiveConnection::LiveConnection(LiveEngine& engine, uint64_t id, int clientFd,
                               const SocketAddress& client, const SocketAddress& destination)
    : m_engine(engine), m_id(id) {
  m_fd[kClient] = clientFd;
  m_address[kClient] = client;
  m_address[kServer] = destination;
  if (!engine.m_settings.plainRelay) {
    ConnectionMeta meta;
    meta.id = id;
    meta.file = "live";
    meta.client = client.ToEndpoint();
    meta.server = destination.ToEndpoint();
    meta.ipv6 = destination.Ipv6();
    meta.serverChosenBy = "original destination";
    meta.startTime = Now();
    m_forwarder = std::make_unique<Forwarder>(*this);
    m_core = std::make_unique<ReplayConnection>(std::move(meta), engine.m_plugins,
                                                *engine.m_policy, engine.m_settings.connection,
                                                std::vector<SinkFactory*>{m_forwarder.get()});
    m_worker = engine.m_dispatcher->AddWorker();
  }
}

LiveConnection::~LiveConnection() {
  for (int side : {kClient, kServer}) {
    if (m_fd[side] >= 0) close(m_fd[side]);
  }
}

double LiveConnection::Now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_engine.m_started)
      .count();
}

void LiveConnection::Launch() {
  // The library learns of the connection when it is accepted, before the connect upstream: an
  // FTP data connection must be bound before its control connection reads the transfer's final
  // reply, which a fast server sends while the connect here is still under way.
  if (m_core) {
    ReplayConnection* core = m_core.get();
    const double now = Now();
    m_engine.m_dispatcher->Submit(m_worker, [core, now] { core->Start(now); });
  }
  std::lock_guard lock(m_mutex);
  m_threadsRunning = 1;
  m_threads[0] = std::thread([this] { ConnectAndRun(); });
}

void LiveConnection::Abort(const std::string& reason, bool reset) {
  std::lock_guard lock(m_mutex);
  if (m_aborted) return;
  m_aborted = true;
  m_reason = reason;
  m_reset = reset;
  for (int side : {kClient, kServer}) {
    if (m_fd[side] < 0) continue;
    if (reset) SetResetOnClose(m_fd[side]);
    // Wakes the readers; an orderly end also sends FIN now. The reset goes out at close.
    shutdown(m_fd[side], reset ? SHUT_RD : SHUT_RDWR);
  }
  m_changed.notify_all();
}

void LiveConnection::Enqueue(int32_t side, std::string_view bytes) {
  if (bytes.empty() || (side != kClient && side != kServer)) return;
  std::lock_guard lock(m_mutex);
  Output& out = m_out[side];
  if (out.shut || m_aborted) {
    out.dropped += bytes.size();
    return;
  }
  out.chunks.emplace_back(bytes);
  out.bytes += bytes.size();
  m_changed.notify_all();
}

void LiveConnection::ConnectAndRun() {
  const LiveSettings& settings = m_engine.m_settings;
  const SocketAddress& to = m_address[kServer];
  int fd = socket(to.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool connected = false;
  if (fd >= 0) {
    int status = connect(fd, to.Get(), to.length);
    if (status != 0 && errno == EINPROGRESS) {
      const auto deadline = std::chrono::steady_clock::now() + settings.connectTimeout;
      while (!m_aborted && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, kPollMs) > 0) {
          int error = 0;
          socklen_t length = sizeof(error);
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
          status = error == 0 ? 0 : -1;
          break;
        }
      }
    }
    connected = status == 0 && !m_aborted;
  }
  if (!connected) {
    // The client sees what a refused connection looks like.
    if (fd >= 0) close(fd);
    m_engine.CountEvent(true, false);
    Abort("connect failed", true);
    ThreadDone();
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  SetNoDelay(fd);
  SetNoDelay(m_fd[kClient]);
  {
    std::lock_guard lock(m_mutex);
    m_fd[kServer] = fd;
    m_connected = true;
    if (m_aborted) shutdown(fd, m_reset ? SHUT_RD : SHUT_RDWR);
    m_threadsRunning += 3;
  }
  m_threads[1] = std::thread([this] { Reader(kServer); });
  m_threads[2] = std::thread([this] { Writer(kClient); });
  m_threads[3] = std::thread([this] { Writer(kServer); });
  Reader(kClient);
}

void LiveConnection::Reader(int32_t side) {
  const LiveSettings& settings = m_engine.m_settings;
  const int32_t peer = 3 - side;
  std::vector<char> buffer(settings.readSize);
  const int fd = m_fd[side];
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [&] {
        return m_aborted || (m_out[peer].bytes < settings.outputBound &&
                             m_out[side].bytes < settings.answerBound);
      });
      if (m_aborted) break;
    }
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      m_engine.Count(side, static_cast<uint64_t>(n));
      if (!m_core) {
        Enqueue(peer, std::string_view(buffer.data(), static_cast<size_t>(n)));
        continue;
      }
      ReplayConnection* core = m_core.get();
      m_engine.m_dispatcher->Submit(
          m_worker,
          [this, core, side, chunk = std::string(buffer.data(), static_cast<size_t>(n))] {
            bool finished;
            {
              std::lock_guard lock(m_mutex);
              finished = m_finished;
            }
            // After ConnectionDone the host forwards what the other side still sends.
            if (finished) {
              Enqueue(3 - side, chunk);
            } else {
              core->Data(side, chunk, Now());
            }
          },
          static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (m_aborted) break;
    if (n == 0) {
      EndOfInput(side);
    } else {
      m_engine.CountEvent(false, true);
      Abort(errno == ECONNRESET ? "rst" : "read error", true);
    }
    break;
  }
  ThreadDone();
}

void LiveConnection::EndOfInput(int32_t side) {
  auto pass = [this, side] {
    bool last;
    {
      std::lock_guard lock(m_mutex);
      last = ++m_endsOfInput == 2;
    }
    // The first end of input ends the library's connection: what it still holds is queued
    // before the half-close goes out.
    if (m_core) FinishOnce("fin");
    std::lock_guard lock(m_mutex);
    m_out[3 - side].closeAfterDrain = true;
    if (last) m_out[side].closeAfterDrain = true;
    m_changed.notify_all();
  };
  if (m_core) {
    m_engine.m_dispatcher->Submit(m_worker, pass);
  } else {
    pass();
  }
}

bool LiveConnection::WriteAll(int32_t side, const std::string& bytes) {
  const int fd = m_fd[side];
  size_t done = 0;
  while (done < bytes.size()) {
    if (m_aborted) return false;
    const ssize_t n =
        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, kPollMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

void LiveConnection::Writer(int32_t side) {
  Output& out = m_out[side];
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [&] { return m_aborted || !out.chunks.empty() || out.closeAfterDrain; });
      if (m_aborted) break;
      if (out.chunks.empty()) {
        shutdown(m_fd[side], SHUT_WR);
        out.shut = true;
        break;
      }
      chunk = std::move(out.chunks.front());
      out.chunks.pop_front();
    }
    const bool written = WriteAll(side, chunk);
    {
      std::lock_guard lock(m_mutex);
      out.bytes -= chunk.size();
      m_changed.notify_all();
    }
    if (!written) {
      if (!m_aborted) {
        m_engine.CountEvent(false, true);
        Abort("write failed", true);
      }
      break;
    }
  }
  ThreadDone();
}

void LiveConnection::ThreadDone() {
  bool last;
  {
    std::lock_guard lock(m_mutex);
    last = --m_threadsRunning == 0;
  }
  if (last) m_engine.Ended(this);
}

void LiveConnection::Complete() {
  for (std::thread& thread : m_threads) {
    if (thread.joinable()) thread.join();
  }
  if (m_core) {
    // Every connection the library learnt of is ended, a failed connect included.
    std::string reason;
    {
      std::lock_guard lock(m_mutex);
      reason = m_reason;
    }
    m_engine.m_dispatcher->Submit(m_worker, [this, reason] { FinishOnce(reason); });
    m_engine.m_dispatcher->Retire(m_worker);
    m_engine.m_dispatcher->Join(m_worker);
  }
  std::lock_guard lock(m_mutex);
  for (int side : {kClient, kServer}) {
    if (m_fd[side] < 0) continue;
    close(m_fd[side]);
    m_fd[side] = -1;
  }
}

void LiveConnection::FinishOnce(const std::string& reason) {
  {
    std::lock_guard lock(m_mutex);
    if (m_finished) return;
    m_finished = true;
  }
  m_core->Finish(reason, Now());
}

ConnectionRecord LiveConnection::TakeRecord() { return m_core->TakeRecord(); }

}  // namespace prtc::replay
