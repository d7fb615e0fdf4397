#include "dispatcher.h"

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
  m_workers.emplace(id, std::make_unique<Worker>());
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
    auto [task, weight] = std::move(worker.queue.front());
    worker.queue.pop_front();
    worker.busy = true;
    worker.busySince = std::chrono::steady_clock::now();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    worker.queuedBytes -= weight;
    worker.busy = false;
    if (m_waiters > 0) m_progress.notify_all();
  }
  worker.running = false;
  worker.done = true;
  m_progress.notify_all();
}

void Dispatcher::WaitQuiet(std::unique_lock<std::mutex>& lock, uint64_t except) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    bool pending = false;
    auto wakeAt = now + m_settings.stall;
    for (auto& [id, worker] : m_workers) {
      if (id == except || worker->done) continue;
      if (worker->busy) {
        const auto parkAt = worker->busySince + m_settings.stall;
        if (parkAt <= now) continue;  // parked: waits for someone else
        pending = true;
        if (parkAt < wakeAt) wakeAt = parkAt;
      } else if (!worker->queue.empty()) {
        pending = true;
      }
    }
    if (!pending) return;
    ++m_waiters;
    m_progress.wait_until(lock, wakeAt);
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
  worker.queue.emplace_back(std::move(task), weight);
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
