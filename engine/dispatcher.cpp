#include "dispatcher.h"

#include "thread_state.h"

namespace prtc::replay {

Dispatcher::Dispatcher(Settings settings) : m_settings(settings) {}

Dispatcher::~Dispatcher() {
  std::unique_lock lock(m_mutex);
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

uint64_t Dispatcher::AddWorker() {
  std::lock_guard lock(m_mutex);
  const uint64_t id = m_nextId++;
  m_workers.emplace(id, std::make_unique<Worker>()).first->second->id = id;
  return id;
}

void Dispatcher::StartThread(Worker& worker) {
  if (worker.running) return;
  // A thread that ended after lingering has let go of the lock for good; it only has to return.
  if (worker.thread.joinable()) worker.thread.join();
  worker.running = true;
  worker.thread = std::thread([this, &worker] { Run(worker); });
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
    Queued next = std::move(worker.queue.front());
    worker.queue.pop_front();
    worker.busy = true;
    worker.referenceKnown = false;
    worker.inCall = true;
    lock.unlock();
    next.task();
    next.task = nullptr;
    worker.inCall = false;
    lock.lock();
    worker.queuedBytes -= next.weight;
    worker.busy = false;
    if (worker.queue.empty()) m_active.erase(worker.id);
    if (m_settings.ordered) {
      // Any call may have released a parked one (a data connection's end releases its control
      // connection; a control connection's RETR releases a data connection waiting for the
      // prediction): each has to show again that it waits.
      for (auto& [id, other] : m_active) {
        if (other != &worker && other->busy) TakeReference(*other);
      }
    }
    if (m_waiters > 0) m_progress.notify_all();
  }
  worker.running = false;
  worker.done = true;
  m_progress.notify_all();
}

void Dispatcher::TakeReference(Worker& worker) {
  const ThreadState state = ThreadStateOf(worker.threadId);
  // Still in the sleep it was in at the last reference (it has not woken): the stall time runs
  // on from then.
  const bool sameSleep = worker.referenceKnown && worker.referenceSleeping && state.sleeping &&
                         state.sleeps == worker.referenceSleeps;
  worker.referenceKnown = true;
  worker.referenceAtStart = false;
  worker.referenceSleeping = state.sleeping;
  worker.referenceSleeps = state.sleeps;
  if (!sameSleep) worker.referenceTime = std::chrono::steady_clock::now();
}

bool Dispatcher::Parked(Worker& worker, std::chrono::steady_clock::time_point now) {
  if (!worker.inCall.load()) return false;  // returning: it takes the lock in a moment
  if (!worker.referenceKnown) {
    TakeReference(worker);
    worker.referenceAtStart = true;
  }
  const bool stalled = now - worker.referenceTime >= m_settings.stall;
  const ThreadState state = ThreadStateOf(worker.threadId);
  if (!state.readable) return stalled;
  if (!state.sleeping) return false;
  // A lock or a condition: only a sleep longer than the stall time (a lock is soon free).
  if (!state.timedSleep) return stalled;
  // A poll's sleep. Nothing else has run since the call began: it has looked and waits.
  if (worker.referenceAtStart) return true;
  // Asleep at the reference: one more sleep means it woke since, looked, and waits on. Awake:
  // it may have looked just before, so it has to sleep twice.
  const uint64_t needed = worker.referenceSleeping ? 1 : 2;
  return state.sleeps >= worker.referenceSleeps + needed;
}

void Dispatcher::WaitQuiet(std::unique_lock<std::mutex>& lock, uint64_t except) {
  constexpr auto kLook = std::chrono::milliseconds(2);  // how often a running call is looked at
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    bool pending = false;
    bool running = false;
    for (auto& [id, worker] : m_active) {
      if (id == except || worker->done) continue;
      if (worker->busy) {
        if (Parked(*worker, now)) continue;  // waits for someone else; its queue waits behind it
        pending = running = true;
      } else if (!worker->queue.empty()) {
        pending = true;
      }
    }
    if (!pending) return;
    ++m_waiters;
    m_progress.wait_until(lock, now + (running ? kLook : m_settings.stall));
    --m_waiters;
  }
}

void Dispatcher::Submit(uint64_t id, Task task, size_t weight) {
  std::unique_lock lock(m_mutex);
  auto it = m_workers.find(id);
  if (it == m_workers.end()) return;
  Worker& worker = *it->second;
  if (m_settings.ordered) WaitQuiet(lock, id);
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
  m_active.emplace(id, &worker);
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
  return !it->second->busy && it->second->queue.empty();
}

void Dispatcher::Join(uint64_t id) {
  std::unique_lock lock(m_mutex);
  auto it = m_workers.find(id);
  if (it == m_workers.end()) return;
  Worker& worker = *it->second;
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
  ++m_waiters;
  m_progress.wait(lock, [&] {
    for (auto& [id, worker] : m_workers) {
      if (worker->busy || !worker->queue.empty()) return false;
    }
    return true;
  });
  --m_waiters;
}

}  // namespace prtc::replay
