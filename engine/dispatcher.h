// Runs each connection's work serially on a thread of its own, in the order it is submitted.
// (The thread of a connection that has been idle for a while ends and a new one takes over with
// its next task; a connection's calls never overlap.)
//
// In ordered mode (replays) work for a connection is submitted only after the work already
// submitted to every other connection has finished, so the library sees the connections
// interleaved exactly as the capture has them and the result does not depend on thread timing.
// A call that waits for another connection (an FTP control connection waiting for its data
// connection, a data connection waiting for its prediction) parks only itself: the others go on,
// while its own queued tasks wait behind it. A call is taken to wait when its thread sleeps in a
// poll (the library's waits poll with a timed sleep) having looked since the last task of another
// connection ran, or sleeps longer than the stall time without waking (a wait on a condition; a
// lock is soon free and does not count). Any task may end such a wait, so after each one every
// parked call must show again that it waits, or return and run its queue, before anything more
// is handed on: what follows in the capture sees the same state on every run and build.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace prtc::replay {

class Dispatcher {
 public:
  using Task = std::function<void()>;

  struct Settings {
    std::chrono::milliseconds stall{250};
    size_t maxQueuedBytes = 16u << 20;  // per connection; the submitter waits beyond it
    // A worker's thread ends after this long without work and starts again with the next task,
    // so idle connections (half-open ones, say) hold no thread.
    std::chrono::milliseconds linger{1000};
    // Off (live traffic): connections run independently; Submit waits only for queue room.
    bool ordered = true;
  };

  explicit Dispatcher(Settings settings);
  ~Dispatcher();  // waits for every worker
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // A new worker; ids are never reused.
  uint64_t AddWorker();
  // Queues a task (weight: bytes it carries, for the queue bound) for the worker.
  void Submit(uint64_t worker, Task task, size_t weight = 0);
  // No more tasks for the worker; its thread ends when its queue is empty.
  void Retire(uint64_t worker);
  // True when the worker has run everything it was given.
  bool Idle(uint64_t worker) const;
  // Waits until the retired worker has finished and joins its thread.
  void Join(uint64_t worker);
  // Waits until every worker has run its queue (parked calls included).
  void WaitAll();

 private:
  struct Queued {
    Task task;
    size_t weight = 0;
  };
  struct Worker {
    uint64_t id = 0;
    std::deque<Queued> queue;
    size_t queuedBytes = 0;
    bool busy = false;
    std::atomic<bool> inCall{false};  // the task runs (cleared before the lock is taken again)
    bool retired = false;
    bool done = false;
    bool sleeping = false;  // waiting for work
    bool running = false;   // a thread runs (or is about to run) this worker
    pid_t threadId = 0;  // the kernel's id of the running thread
    // The thread's sleeps when the current call began or another worker's task last ended.
    bool referenceKnown = false;
    bool referenceAtStart = false;  // taken while nothing else has run since the call began
    bool referenceSleeping = false;
    uint64_t referenceSleeps = 0;
    std::chrono::steady_clock::time_point referenceTime;
    std::condition_variable wake;
    std::thread thread;
  };

  void Run(Worker& worker);
  void StartThread(Worker& worker);  // lock held
  void TakeReference(Worker& worker);  // lock held
  bool Parked(Worker& worker, std::chrono::steady_clock::time_point now);  // lock held
  // Waits (lock held) until no worker but `except` has work that is not parked.
  void WaitQuiet(std::unique_lock<std::mutex>& lock, uint64_t except);

  Settings m_settings;
  mutable std::mutex m_mutex;
  std::condition_variable m_progress;  // a task finished or a worker ended
  int m_waiters = 0;                   // threads waiting on m_progress
  std::map<uint64_t, std::unique_ptr<Worker>> m_workers;
  // The workers with a task queued or running: what an ordered Submit waits for is among them.
  std::map<uint64_t, Worker*> m_active;
  uint64_t m_nextId = 1;
};

}  // namespace prtc::replay
