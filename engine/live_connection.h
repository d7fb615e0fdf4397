// One intercepted TCP connection on live sockets: the client's socket accepted by the gate and
// the gate's own connection to the destination the client asked for. The bytes each side sends
// go, chunk by chunk as they are read, to the connection's serial worker, which runs them through
// the same host logic as a replay (ReplayConnection: detection with host-side forwarding, process
// mode with delivery only through SendBack, exit and blocked modes, ConnectionDone at the end).
// What is delivered to a side is queued for that side's writer.
//
// Back-pressure: a side's reader stops reading while the queue towards its peer holds more than
// outputBound bytes (or the queue of answers to itself more than answerBound), and the worker's
// own queue is bounded by the dispatcher, so no queue grows without bound. The first end of
// input ends the library's connection (ConnectionDone: what it still holds is delivered) and is
// passed on as a half-close once everything before it has been delivered; the host forwards what
// the other side still sends. (An FTP control connection holds its transfer-complete reply until
// its data connection is done, and a socket does not keep segments apart: the 150 and 226
// replies can come in one chunk, so a data connection must end with its sender's FIN, not with
// the client's, which waits for the 150.) A reset or a failed write on one side resets the other.
//
// Threads: the first reader connects to the destination and then reads the client; one more
// reader and one writer per side. The last thread to end hands the connection to its engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "replay_connection.h"
#include "socket_address.h"

namespace prtc::replay {

class LiveEngine;

class LiveConnection {
 public:
  LiveConnection(LiveEngine& engine, uint64_t id, int clientFd, const SocketAddress& client,
                 const SocketAddress& destination);
  ~LiveConnection();  // closes what is still open; threads must have been joined
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

  void Launch();
  // Stops both sides: a reset (RST to both) or an orderly end (FIN to both).
  void Abort(const std::string& reason, bool reset);

  // For the engine, after the last thread has ended: joins the threads, runs ConnectionDone
  // when it has not run, releases the worker and closes both sockets.
  void Complete();
  bool HasRecord() const { return m_core != nullptr && m_connected; }
  ConnectionRecord TakeRecord();
  uint64_t Id() const { return m_id; }

 private:
  class Forwarder;
  struct Output {
    std::deque<std::string> chunks;
    size_t bytes = 0;          // queued and being written
    bool closeAfterDrain = false;
    bool shut = false;         // write side shut down or failed: later deliveries are dropped
    uint64_t dropped = 0;
  };

  void Enqueue(int32_t side, std::string_view bytes);
  void ConnectAndRun();
  void Reader(int32_t side);
  void Writer(int32_t side);
  void EndOfInput(int32_t side);
  void FinishOnce(const std::string& reason);  // on the worker: ConnectionDone of every protocol
  bool WriteAll(int32_t side, const std::string& bytes);
  void ThreadDone();
  double Now() const;

  LiveEngine& m_engine;
  const uint64_t m_id;
  SocketAddress m_address[3];  // 1 client, 2 destination
  std::unique_ptr<ReplayConnection> m_core;  // null in plain relay mode
  std::unique_ptr<Forwarder> m_forwarder;
  uint64_t m_worker = 0;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_fd[3] = {-1, -1, -1};
  Output m_out[3];
  std::atomic<bool> m_aborted{false};
  bool m_reset = false;
  bool m_connected = false;
  bool m_finished = false;  // ConnectionDone has run or is running
  int m_endsOfInput = 0;    // counted on the worker
  int m_threadsRunning = 0;
  std::string m_reason = "fin";
  std::thread m_threads[4];  // client reader (connects first), server reader, writers
};

}  // namespace prtc::replay
