// Runs each connection's work serially, in the order it is submitted; a connection's calls never
// overlap.
//
// Ordered mode (replays): one dispatching thread runs every connection's calls, one after the
// other in the order they were submitted, so the library sees the connections interleaved
// exactly as the capture has them. The submitter only queues (it runs ahead of the calls up to a
// bound) and is never handed a call back. A call that waits for another connection (an FTP
// control connection waiting for its data connection, a data connection waiting for its
// prediction) parks only itself: the dispatching thread it blocks becomes that connection's own
// thread, which runs the connection's later tasks after the call returns and ends when they are
// done, and a new dispatching thread goes on with the other connections. A call is taken to wait
// when its thread sleeps on a wake with a deadline (a condition's timed wait: the library's waits
// sleep so, and whatever changes what they wait for wakes them), or sleeps in a poll having
// looked since the last task of another connection ran, or sleeps longer than the stall time
// without waking (a lock is soon free and does not count). A task may end such a wait, so after
// each one every parked call it may have released must show again that it waits (still asleep
// on its wake, or asleep again), or return and run its queue, before the next task runs: what
// follows in the capture sees the same state on every run and build. A call found parked stays
// so until a task that may release it has run; the submitter looks at the dispatching thread's
// call as soon as it has run a little while, and every look that waits for a thread backs off
// from microseconds, so no wait costs a fixed stall. While no call runs on a thread of its own,
// the dispatching thread runs the calls that cannot wait (they reach no part whose calls may
// wait) in batches, at one hold of the lock for many, without those looks.
//
// Unordered mode (live traffic): each connection runs on a thread of its own, independently of
// the others; Submit waits only for queue room. (The thread of a connection idle for a while ends
// and a new one takes over with its next task.)
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "thread_state.h"

namespace prtc::replay {

class Dispatcher {
 public:
  using Task = std::function<void()>;

  struct Settings {
    std::chrono::milliseconds stall{250};
    // Unordered: per connection. Ordered: the bytes of every task queued and not yet run (how far
    // the submitter runs ahead); the submitter waits beyond it (a single larger task is let
    // through when nothing is queued).
    size_t maxQueuedBytes = 4u << 20;
    // Unordered: a worker's thread ends after this long without work and starts again with the
    // next task, so idle connections (half-open ones, say) hold no thread.
    std::chrono::milliseconds linger{1000};
    // Off (live traffic): connections run independently; Submit waits only for queue room.
    bool ordered = true;
    // Ordered: the parts of the library (bits as in Reach) whose calls may wait for another
    // connection. The dispatching call is looked at (the thread's state read from the kernel)
    // only while its call may reach one of them.
    uint64_t mayWait = ~uint64_t{0};
    // Ordered: while this is false no call waits at all (the host sets it once a connection is
    // taken by one of those parts: their waits are for what such a connection set up), so
    // calls that start or detect a connection are not looked at before. Null: always possible.
    const std::atomic<bool>* waitsPossible = nullptr;
  };

  // What a call can reach, for the ordered mode: a set of parts of the library (bit i: part i,
  // such as a protocol). A call ends no wait of a call whose set it shares nothing with.
  enum class Reach { Any, Data, Finish, None };  // the kind of call
  using Scope = std::function<uint64_t(Reach)>;  // Data and Finish: the set, asked just before
  static constexpr uint64_t kAnyPart = ~uint64_t{0};
  // The hosts a worker's connection joins (two keys, 0: unknown). A call waits only for a
  // connection that shares a host with its own (an FTP control connection for its data
  // connection, which joins the client or the server), so calls of workers with no host in
  // common end no wait of each other's.
  using Hosts = std::array<uint64_t, 2>;

  explicit Dispatcher(Settings settings);
  ~Dispatcher();  // waits for every worker
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // A new worker; ids are never reused. Without a scope its calls may reach any part; without
  // hosts it may end the wait of any other.
  uint64_t AddWorker(Scope scope = {}, Hosts hosts = {0, 0});
  // Queues a task (weight: bytes it carries, for the queue bound) for the worker; reach: the
  // kind of call it makes (None: it reaches no part of the library).
  void Submit(uint64_t worker, Task task, size_t weight = 0, Reach reach = Reach::Any);
  // Tasks queued in this order as Submit would, under one hold of the lock (a submitter that
  // has many hands them over at once instead of contending for the lock per task). Empties
  // `tasks`.
  struct Submission {
    uint64_t worker = 0;
    Task task;
    size_t weight = 0;
    Reach reach = Reach::Any;
  };
  void SubmitAll(std::vector<Submission>& tasks);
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
    Reach reach = Reach::Any;
    // Ordered: what the call reaches, taken already (a task handed back from a batch).
    bool partsTaken = false;
    uint64_t parts = kAnyPart;
  };
  struct Worker {
    uint64_t id = 0;
    std::deque<Queued> queue;  // unordered, and ordered while the worker has a thread of its own
    size_t queuedBytes = 0;
    size_t dispatchQueued = 0;  // ordered: its tasks in the dispatching queue
    bool busy = false;
    std::atomic<bool> inCall{false};  // the task runs (cleared before the lock is taken again)
    bool retired = false;
    bool done = false;
    bool sleeping = false;  // waiting for work
    bool running = false;   // a thread runs (or is about to run) this worker
    bool ownThread = false;  // ordered: a call of it blocked the dispatching thread it ran on
    Scope scopeOf;
    Hosts hosts{0, 0};
    std::atomic<uint64_t> reach{kAnyPart};  // of the call running or last run (set as it begins)
    pid_t threadId = 0;  // the kernel's id of the thread running its call
    // The thread's sleeps when the current call began or another worker's task last ended
    // (taken at the next look: referenceKnown false).
    bool referenceKnown = false;
    bool sinceStart = false;        // nothing that may release it has run since the call began
    bool referenceAtStart = false;  // taken while nothing else has run since the call began
    bool referenceSleeping = false;
    uint64_t referenceSleeps = 0;
    std::chrono::steady_clock::time_point referenceTime;
    // Found waiting for another connection, and nothing that may release it has run since.
    bool parked = false;
    std::condition_variable wake;
    std::thread thread;
  };
  struct Dispatched {
    Worker* worker = nullptr;
    Queued queued;
  };
  // One dispatching thread (the current one or one that became a connection's own thread).
  struct DispatchThread {
    std::thread thread;
    bool finished = false;
  };

  // Unordered mode.
  void Run(Worker& worker);
  void StartThread(Worker& worker);  // lock held
  void SubmitLocked(std::unique_lock<std::mutex>& lock, uint64_t worker, Task task, size_t weight,
                    Reach reach);

  // Ordered mode (lock held unless said otherwise).
  void Dispatch(DispatchThread& self);  // a dispatching thread's loop; takes the lock
  // Runs queued calls that cannot wait one after another without the lock (they need no looks
  // and end no wait), up to the first that may wait (left at the queue's front, its reach
  // taken); returns how many ran.
  size_t RunBatch(std::unique_lock<std::mutex>& lock, std::vector<Dispatched*>& batch);
  void StartDispatchThread();
  // Runs the worker's own queue on the thread its blocked call was on, until it is empty.
  void RunOwnQueue(std::unique_lock<std::mutex>& lock, Worker& worker);
  void RunFront(std::unique_lock<std::mutex>& lock, Worker& worker);
  // The dispatching thread's call is parked: that thread stays with its worker, another one
  // takes over.
  void CheckDispatchingCall(std::chrono::steady_clock::time_point now);
  // The dispatching thread runs a call that may wait for another connection.
  bool DispatchingCallMayWait() const;
  // A call that reaches these parts may wait.
  bool MayWait(uint64_t parts) const;
  // Waits for a condition, looking at the dispatching thread's call while it waits.
  template <typename Predicate>
  void WaitWatching(std::unique_lock<std::mutex>& lock, Predicate done);
  void WakeDispatcher();
  bool Finished(const Worker& worker) const;
  // Before a task: what its call can reach.
  void TakeReach(Worker& worker, Reach reach);  // lock not held
  // After a task: every other busy call it may have released has to show again that it waits.
  void CallEnded(Worker& worker);

  void TakeReference(Worker& worker, const ThreadState& state);
  bool Parked(Worker& worker, std::chrono::steady_clock::time_point now);
  // A call begins on the worker (a fresh reference at the first look).
  static void CallBegins(Worker& worker);
  // Waits until no worker but `except` has work that is not parked.
  void WaitQuiet(std::unique_lock<std::mutex>& lock, uint64_t except);

  Settings m_settings;
  mutable std::mutex m_mutex;
  std::condition_variable m_progress;  // a task finished or a worker ended
  int m_waiters = 0;                   // threads waiting on m_progress
  std::map<uint64_t, std::unique_ptr<Worker>> m_workers;
  // The workers that run (or have queued) on a thread of their own: what a task waits for is
  // among them.
  std::map<uint64_t, Worker*> m_active;
  uint64_t m_nextId = 1;

  // Ordered mode: the tasks in submission order, the call the dispatching thread runs, and the
  // dispatching threads started (the current one last).
  std::deque<Dispatched> m_dispatchQueue;
  size_t m_dispatchBytes = 0;
  Worker* m_current = nullptr;
  std::chrono::steady_clock::time_point m_currentSince;  // when m_current's call began
  std::chrono::steady_clock::time_point m_lastLook;      // the submitter's last look at it
  DispatchThread* m_dispatching = nullptr;
  bool m_dispatcherSleeping = false;
  bool m_stopping = false;
  std::condition_variable m_dispatchWake;
  std::list<DispatchThread> m_dispatchThreads;
};

}  // namespace prtc::replay
