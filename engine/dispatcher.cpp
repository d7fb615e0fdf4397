#include "dispatcher.h"

#include <algorithm>

#include "thread_state.h"

namespace prtc::replay {

namespace {

// Bookkeeping bytes counted for every queued task besides its payload, so that tasks without
// payload are bounded too.
constexpr size_t kTaskOverhead = 64;
// An idle dispatching thread is woken once this much is queued (or when someone waits), so a
// submitter that runs ahead hands tasks over in batches rather than one by one.
constexpr size_t kWakeTasks = 64;
constexpr size_t kWakeBytes = 256u << 10;
// A thread that waits for another's call looks at it again after kFirstLook, then at intervals
// doubling up to kLook: a woken call sleeps again or returns within microseconds, and one that
// runs long is not looked at more than every kLook.
constexpr auto kFirstLook = std::chrono::microseconds(20);
constexpr auto kLook = std::chrono::milliseconds(2);
// The submitter looks at the dispatching thread's call once it has run this long (and not more
// often), so a call that parks is found while the submitter is still queueing.
constexpr auto kCallLook = std::chrono::microseconds(50);
// The dispatching thread takes up to this many calls that cannot wait at one hold of the lock.
constexpr size_t kBatchTasks = 32;

std::chrono::microseconds NextLook(std::chrono::microseconds look) {
  return std::min<std::chrono::microseconds>(look * 2, kLook);
}

}  // namespace

Dispatcher::Dispatcher(Settings settings) : m_settings(settings) {}

Dispatcher::~Dispatcher() {
  std::unique_lock lock(m_mutex);
  if (m_settings.ordered) {
    m_stopping = true;
    m_dispatchWake.notify_all();
    for (DispatchThread& dispatch : m_dispatchThreads) {
      std::thread thread = std::move(dispatch.thread);
      lock.unlock();
      if (thread.joinable()) thread.join();
      lock.lock();
    }
    return;
  }
  for (auto& [id, worker] : m_workers) {
    worker->retired = true;
    if (!worker->running) worker->done = true;
    worker->wake.notify_all();
  }
  for (auto& [id, worker] : m_workers) {
    std::thread thread = std::move(worker->thread);
    lock.unlock();
    if (thread.joinable()) thread.join();
    lock.lock();
  }
}

uint64_t Dispatcher::AddWorker(Scope scope, Hosts hosts) {
  std::lock_guard lock(m_mutex);
  const uint64_t id = m_nextId++;
  Worker& worker = *m_workers.emplace(id, std::make_unique<Worker>()).first->second;
  worker.id = id;
  worker.scopeOf = std::move(scope);
  worker.hosts = hosts;
  return id;
}

void Dispatcher::StartThread(Worker& worker) {
  if (worker.running) return;
  // A thread that ended after lingering has let go of the lock for good; it only has to return.
  if (worker.thread.joinable()) worker.thread.join();
  worker.running = true;
  worker.thread = std::thread([this, &worker] { Run(worker); });
}

// Runs the worker's first queued task with the lock let go, and takes the lock again.
void Dispatcher::RunFront(std::unique_lock<std::mutex>& lock, Worker& worker) {
  Queued next = std::move(worker.queue.front());
  worker.queue.pop_front();
  worker.busy = true;
  CallBegins(worker);
  worker.inCall = true;
  lock.unlock();
  TakeReach(worker, next.reach);
  next.task();
  next.task = nullptr;
  worker.inCall = false;
  lock.lock();
  worker.queuedBytes -= next.weight;
  worker.busy = false;
}

void Dispatcher::Run(Worker& worker) {
  std::unique_lock lock(m_mutex);
  worker.threadId = CurrentThreadId();
  for (;;) {
    if (worker.queue.empty() && !worker.retired) {
      worker.sleeping = true;
      const bool work = worker.wake.wait_for(lock, m_settings.linger, [&] {
        return !worker.queue.empty() || worker.retired;
      });
      worker.sleeping = false;
      if (!work) {
        // Idle for a while: the thread ends; the next task starts another one.
        worker.running = false;
        return;
      }
    }
    if (worker.queue.empty()) break;  // retired and drained
    RunFront(lock, worker);
    if (m_waiters > 0) m_progress.notify_all();
  }
  worker.running = false;
  worker.done = true;
  m_progress.notify_all();
}

void Dispatcher::CallBegins(Worker& worker) {
  worker.referenceKnown = false;
  worker.sinceStart = true;
  worker.parked = false;
  worker.reach = kAnyPart;
}

void Dispatcher::TakeReference(Worker& worker, const ThreadState& state) {
  // Still in the sleep it was in at the last reference (it has not woken): the stall time runs
  // on from then.
  const bool sameSleep = worker.referenceKnown && worker.referenceSleeping && state.sleeping &&
                         state.sleeps == worker.referenceSleeps;
  worker.referenceKnown = true;
  worker.referenceAtStart = worker.sinceStart;
  worker.referenceSleeping = state.sleeping;
  worker.referenceSleeps = state.sleeps;
  if (!sameSleep) worker.referenceTime = std::chrono::steady_clock::now();
}

bool Dispatcher::Parked(Worker& worker, std::chrono::steady_clock::time_point now) {
  if (!worker.inCall.load()) return false;  // returning: it takes the lock in a moment
  if (worker.parked) return true;           // nothing that may release it has run since
  const ThreadState state = ThreadStateOf(worker.threadId);
  if (!worker.referenceKnown) TakeReference(worker, state);
  const bool stalled = now - worker.referenceTime >= m_settings.stall;
  if (!state.readable) return stalled;
  if (!state.sleeping) return false;
  if (state.wakeWait) {
    // Asleep on a wake: a task that changed what it waits for has woken it (the thread is
    // runnable then, or has looked and sleeps again), so it still waits.
    worker.parked = true;
    return true;
  }
  // A lock or a condition without a deadline: only a sleep longer than the stall time (a lock is
  // soon free).
  if (!state.timedSleep) return stalled;
  // A poll's sleep. Nothing else has run since the call began: it has looked and waits.
  // Asleep at the reference: one more sleep means it woke since, looked, and waits on. Awake:
  // it may have looked just before, so it has to sleep twice.
  const uint64_t needed = worker.referenceSleeping ? 1 : 2;
  worker.parked = worker.referenceAtStart || state.sleeps >= worker.referenceSleeps + needed;
  return worker.parked;
}

void Dispatcher::WaitQuiet(std::unique_lock<std::mutex>& lock, uint64_t except) {
  if (m_active.empty()) return;  // the common case, without reading the clock
  auto look = kFirstLook;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    bool pending = false;
    for (auto& [id, worker] : m_active) {
      if (id == except || worker->done) continue;
      if (worker->busy) {
        if (Parked(*worker, now)) continue;  // waits for someone else; its queue waits behind it
        pending = true;
      } else if (!worker->queue.empty()) {
        // Its thread takes the next task in a moment, which may park at once.
        pending = true;
      }
    }
    if (!pending) return;
    // A call that runs tells nobody when it sleeps again: look again soon.
    ++m_waiters;
    m_progress.wait_for(lock, look);
    --m_waiters;
    look = NextLook(look);
  }
}

void Dispatcher::StartDispatchThread() {
  // Threads that have given up dispatching and finished their own work only have to return.
  for (auto it = m_dispatchThreads.begin(); it != m_dispatchThreads.end();) {
    if (it->finished) {
      if (it->thread.joinable()) it->thread.join();
      it = m_dispatchThreads.erase(it);
    } else {
      ++it;
    }
  }
  DispatchThread& dispatch = m_dispatchThreads.emplace_back();
  m_dispatching = &dispatch;
  m_dispatcherSleeping = false;
  dispatch.thread = std::thread([this, &dispatch] { Dispatch(dispatch); });
}

void Dispatcher::WakeDispatcher() {
  if (!m_dispatcherSleeping) return;
  m_dispatcherSleeping = false;
  m_dispatchWake.notify_one();
}

bool Dispatcher::Finished(const Worker& worker) const {
  return worker.retired && !worker.busy && worker.queue.empty() && worker.dispatchQueued == 0;
}

void Dispatcher::TakeReach(Worker& worker, Reach reach) {
  if (reach == Reach::None) {
    worker.reach = 0;
  } else if (reach != Reach::Any && worker.scopeOf) {
    worker.reach = worker.scopeOf(reach);
  } else {
    worker.reach = kAnyPart;
  }
}

void Dispatcher::CallEnded(Worker& worker) {
  // A call may have released a parked one (a data connection's end releases its control
  // connection; a control connection's RETR releases a data connection waiting for the
  // prediction): each it may have released has to show again that it waits. A call into one
  // part of the library does not end a wait in another.
  const uint64_t reach = worker.reach.load();
  if (reach == 0) return;
  auto related = [&](const Worker& other) {
    for (uint64_t mine : worker.hosts) {
      for (uint64_t theirs : other.hosts) {
        if (mine == 0 || theirs == 0 || mine == theirs) return true;
      }
    }
    return false;
  };
  auto mayRelease = [&](const Worker& other) {
    return (other.reach.load() & reach) != 0 && related(other);
  };
  auto mustShowAgain = [](Worker& other) {
    other.parked = false;
    other.sinceStart = false;
    other.referenceKnown = false;  // taken at the next look
  };
  for (auto& [id, other] : m_active) {
    if (other != &worker && other->busy && mayRelease(*other)) mustShowAgain(*other);
  }
  if (m_current != nullptr && m_current != &worker && mayRelease(*m_current)) {
    mustShowAgain(*m_current);
  }
}

bool Dispatcher::MayWait(uint64_t parts) const {
  return (parts & m_settings.mayWait) != 0 &&
         (m_settings.waitsPossible == nullptr || m_settings.waitsPossible->load());
}

bool Dispatcher::DispatchingCallMayWait() const {
  return m_current != nullptr && m_current->inCall.load() && MayWait(m_current->reach.load());
}

void Dispatcher::CheckDispatchingCall(std::chrono::steady_clock::time_point now) {
  if (!DispatchingCallMayWait()) return;
  if (!Parked(*m_current, now)) return;
  // The call waits for another connection: its thread stays with it (and runs what the
  // connection is given meanwhile, after the call returns); a new thread dispatches the rest.
  m_current->ownThread = true;
  m_active.emplace(m_current->id, m_current);
  m_current = nullptr;
  StartDispatchThread();
}

template <typename Predicate>
void Dispatcher::WaitWatching(std::unique_lock<std::mutex>& lock, Predicate done) {
  auto look = kFirstLook;
  while (!done()) {
    WakeDispatcher();
    CheckDispatchingCall(std::chrono::steady_clock::now());
    if (done()) return;
    ++m_waiters;
    m_progress.wait_for(lock, look);
    --m_waiters;
    look = NextLook(look);
  }
}

void Dispatcher::Dispatch(DispatchThread& self) {
  std::unique_lock lock(m_mutex);
  const pid_t threadId = CurrentThreadId();
  std::vector<Dispatched*> batch;
  batch.reserve(kBatchTasks);
  bool batching = true;
  for (;;) {
    if (m_dispatchQueue.empty()) {
      if (m_stopping) break;
      m_dispatcherSleeping = true;
      m_dispatchWake.wait(lock, [&] { return !m_dispatcherSleeping || m_stopping; });
      m_dispatcherSleeping = false;
      continue;
    }
    if (batching && m_active.empty() && !m_dispatchQueue.front().queued.partsTaken) {
      // Back to one call at a time when the first call may wait (until one that cannot).
      batching = RunBatch(lock, batch) > 0;
      continue;
    }
    // Every call that runs on a thread of its own waits for another connection, or has ended
    // and run its queue.
    WaitQuiet(lock, 0);
    Dispatched next = std::move(m_dispatchQueue.front());
    m_dispatchQueue.pop_front();
    const size_t weight = next.queued.weight + kTaskOverhead;
    const bool wasFull = m_dispatchBytes > m_settings.maxQueuedBytes / 2;
    m_dispatchBytes -= weight;
    const bool drained = wasFull && m_dispatchBytes <= m_settings.maxQueuedBytes / 2;
    Worker& worker = *next.worker;
    --worker.dispatchQueued;
    if (worker.ownThread) {
      // Behind its blocked call, on its own thread.
      worker.queuedBytes += next.queued.weight;
      worker.queue.push_back(std::move(next.queued));
      continue;
    }
    worker.busy = true;
    worker.threadId = threadId;
    CallBegins(worker);
    worker.inCall = true;
    m_current = &worker;
    m_currentSince = std::chrono::steady_clock::now();
    lock.unlock();
    if (next.queued.partsTaken) {
      worker.reach = next.queued.parts;
    } else {
      TakeReach(worker, next.queued.reach);
    }
    next.queued.task();
    next.queued.task = nullptr;
    worker.inCall = false;
    batching = !MayWait(worker.reach.load());
    lock.lock();
    worker.busy = false;
    if (m_current == &worker) m_current = nullptr;
    CallEnded(worker);
    if (worker.ownThread) {
      // The call was found parked while it ran: this thread now belongs to the connection.
      RunOwnQueue(lock, worker);
      break;
    }
    if (m_waiters > 0 && (drained || m_dispatchQueue.empty() || Finished(worker))) {
      m_progress.notify_all();
    }
  }
  self.finished = true;
  if (m_waiters > 0) m_progress.notify_all();
}

size_t Dispatcher::RunBatch(std::unique_lock<std::mutex>& lock, std::vector<Dispatched*>& batch) {
  // Nothing runs on a thread of its own, so nothing waits: a call that cannot wait needs no look
  // from the submitter and ends no wait. The calls stay in the queue (and count as queued for
  // their connections) until they have run; meanwhile only the submitter touches the queue, and
  // appending to a deque moves none of its elements.
  const size_t take = std::min(m_dispatchQueue.size(), kBatchTasks);
  for (size_t i = 0; i < take; ++i) batch.push_back(&m_dispatchQueue[i]);
  lock.unlock();
  size_t ran = 0;
  for (; ran < batch.size(); ++ran) {
    Dispatched& next = *batch[ran];
    TakeReach(*next.worker, next.queued.reach);
    const uint64_t parts = next.worker->reach.load(std::memory_order_relaxed);
    if (MayWait(parts)) {
      // It may wait: it runs as the dispatching call, with the reach it has now.
      next.queued.partsTaken = true;
      next.queued.parts = parts;
      break;
    }
    next.queued.task();
    next.queued.task = nullptr;
    if (next.queued.reach == Reach::Finish) {
      // A connection's end: whoever waits to report it learns at once that it is idle.
      ++ran;
      break;
    }
  }
  batch.clear();
  lock.lock();
  const bool wasFull = m_dispatchBytes > m_settings.maxQueuedBytes / 2;
  bool finished = false;
  for (size_t i = 0; i < ran; ++i) {
    Worker& worker = *m_dispatchQueue.front().worker;
    m_dispatchBytes -= m_dispatchQueue.front().queued.weight + kTaskOverhead;
    m_dispatchQueue.pop_front();
    --worker.dispatchQueued;
    finished = finished || Finished(worker);
  }
  const bool drained = wasFull && m_dispatchBytes <= m_settings.maxQueuedBytes / 2;
  if (m_waiters > 0 && (drained || m_dispatchQueue.empty() || finished)) m_progress.notify_all();
  return ran;
}

void Dispatcher::RunOwnQueue(std::unique_lock<std::mutex>& lock, Worker& worker) {
  if (m_waiters > 0) m_progress.notify_all();
  while (!worker.queue.empty()) {
    RunFront(lock, worker);
    CallEnded(worker);
    if (m_waiters > 0) m_progress.notify_all();
  }
  // Its calls run on the dispatching thread again.
  worker.ownThread = false;
  m_active.erase(worker.id);
}

void Dispatcher::Submit(uint64_t id, Task task, size_t weight, Reach reach) {
  std::unique_lock lock(m_mutex);
  SubmitLocked(lock, id, std::move(task), weight, reach);
}

void Dispatcher::SubmitAll(std::vector<Submission>& tasks) {
  if (tasks.empty()) return;
  std::unique_lock lock(m_mutex);
  for (Submission& next : tasks) {
    SubmitLocked(lock, next.worker, std::move(next.task), next.weight, next.reach);
  }
  tasks.clear();
}

void Dispatcher::SubmitLocked(std::unique_lock<std::mutex>& lock, uint64_t id, Task task,
                              size_t weight, Reach reach) {
  auto it = m_workers.find(id);
  if (it == m_workers.end()) return;
  Worker& worker = *it->second;
  if (m_settings.ordered) {
    const size_t cost = weight + kTaskOverhead;
    const size_t limit = m_settings.maxQueuedBytes;
    if (m_dispatchBytes > 0 && m_dispatchBytes + cost > limit) {
      // Full: wait until half of it has run (not a hand-over per task).
      WaitWatching(lock, [&] {
        return m_dispatchBytes == 0 || (m_dispatchBytes <= limit / 2 && m_dispatchBytes + cost <= limit);
      });
    }
    if (DispatchingCallMayWait()) {
      // The dispatching thread's call has run a while: it may be waiting for another connection.
      const auto now = std::chrono::steady_clock::now();
      if (now - m_currentSince >= kCallLook && now - m_lastLook >= kCallLook) {
        m_lastLook = now;
        CheckDispatchingCall(now);
      }
    }
    m_dispatchQueue.push_back(Dispatched{&worker, Queued{std::move(task), weight, reach}});
    m_dispatchBytes += cost;
    ++worker.dispatchQueued;
    if (m_dispatching == nullptr) {
      StartDispatchThread();
    } else if (m_dispatchQueue.size() >= kWakeTasks || m_dispatchBytes >= kWakeBytes) {
      WakeDispatcher();
    }
    return;
  }
  auto roomFor = [&] {
    return worker.queuedBytes == 0 || worker.queuedBytes + weight <= m_settings.maxQueuedBytes;
  };
  if (!roomFor()) {
    ++m_waiters;
    m_progress.wait(lock, roomFor);
    --m_waiters;
  }
  worker.queue.push_back(Queued{std::move(task), weight});
  worker.queuedBytes += weight;
  if (!worker.running) {
    StartThread(worker);
  } else if (worker.sleeping) {
    worker.wake.notify_one();
  }
}

void Dispatcher::Retire(uint64_t id) {
  std::lock_guard lock(m_mutex);
  auto it = m_workers.find(id);
  if (it == m_workers.end()) return;
  Worker& worker = *it->second;
  worker.retired = true;
  if (m_settings.ordered) {
    if (Finished(worker)) m_progress.notify_all();
    return;
  }
  if (worker.running) {
    worker.wake.notify_one();
  } else if (worker.queue.empty()) {
    worker.done = true;  // nothing left to run and no thread to run it
    m_progress.notify_all();
  } else {
    StartThread(worker);
  }
}

bool Dispatcher::Idle(uint64_t id) const {
  std::lock_guard lock(m_mutex);
  auto it = m_workers.find(id);
  if (it == m_workers.end()) return true;
  const Worker& worker = *it->second;
  return !worker.busy && worker.queue.empty() && worker.dispatchQueued == 0;
}

void Dispatcher::Join(uint64_t id) {
  std::unique_lock lock(m_mutex);
  auto it = m_workers.find(id);
  if (it == m_workers.end()) return;
  Worker& worker = *it->second;
  if (m_settings.ordered) {
    WaitWatching(lock, [&] { return Finished(worker); });
    m_workers.erase(it);
    return;
  }
  ++m_waiters;
  m_progress.wait(lock, [&] { return worker.done; });
  --m_waiters;
  std::thread thread = std::move(worker.thread);
  m_workers.erase(it);
  lock.unlock();
  if (thread.joinable()) thread.join();
}

void Dispatcher::WaitAll() {
  std::unique_lock lock(m_mutex);
  auto idle = [&] {
    if (!m_dispatchQueue.empty()) return false;
    for (auto& [id, worker] : m_workers) {
      if (worker->busy || !worker->queue.empty()) return false;
    }
    return true;
  };
  if (m_settings.ordered) {
    WaitWatching(lock, idle);
    return;
  }
  ++m_waiters;
  m_progress.wait(lock, idle);
  --m_waiters;
}

}  // namespace prtc::replay
