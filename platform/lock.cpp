#include "platform/lock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace prtc::platform {

namespace {

void DefaultViolationHandler(const Lock& entering, const Lock& held) {
  std::fprintf(stderr, "lock order violated: entering %s (rank %d) while holding %s (rank %d)\n",
               entering.Name(), int(entering.Rank()), held.Name(), int(held.Rank()));
  std::abort();
}

std::atomic<LockOrderViolationHandler> g_handler{&DefaultViolationHandler};

}  // namespace

void Lock::Wait() {
  // Marking the lock contended first makes the holder's Leave wake a waiter. The state is
  // looked at under the sleep mutex, and Wake takes that mutex before it notifies, so a Leave
  // between the look and the sleep cannot be missed.
  while (m_state.exchange(kContended, std::memory_order_acquire) != kFree) {
    std::unique_lock<std::mutex> guard(m_sleepMutex);
    m_sleep.wait(guard, [this] { return m_state.load(std::memory_order_relaxed) != kContended; });
  }
}

void Lock::Wake() {
  { std::lock_guard<std::mutex> guard(m_sleepMutex); }
  m_sleep.notify_one();
}

LockOrderViolationHandler SetLockOrderViolationHandler(LockOrderViolationHandler handler) {
  return g_handler.exchange(handler != nullptr ? handler : &DefaultViolationHandler);
}

#ifdef PRTC_LOCK_ORDER_CHECK

namespace {

// The ranked locks this thread holds, with their entry counts. Plain data, so the per-thread
// storage needs no destructor at thread exit. More distinct locks than this at once are not
// tracked (the library never holds more than three).
struct HeldLocks {
  static constexpr int kCapacity = 16;
  const Lock* locks[kCapacity];
  uint32_t counts[kCapacity];
  int size;
};
thread_local HeldLocks t_held{};

int Find(const Lock* lock) {
  for (int i = 0; i < t_held.size; ++i) {
    if (t_held.locks[i] == lock) return i;
  }
  return -1;
}

bool Allowed(LockRank entering, LockRank held) {
  if (entering == LockRank::kInnermost) return held != LockRank::kInnermost;
  if (held == LockRank::kAlone || entering == LockRank::kAlone) return false;
  return entering > held;
}

}  // namespace

void Lock::CheckOrder() const {
  if (m_rank == LockRank::kUnranked || Find(this) >= 0) return;
  for (int i = 0; i < t_held.size; ++i) {
    if (!Allowed(m_rank, t_held.locks[i]->m_rank)) {
      g_handler.load()(*this, *t_held.locks[i]);
      return;
    }
  }
}

void Lock::Held() const {
  if (m_rank == LockRank::kUnranked) return;
  const int at = Find(this);
  if (at >= 0) {
    ++t_held.counts[at];
  } else if (t_held.size < HeldLocks::kCapacity) {
    t_held.locks[t_held.size] = this;
    t_held.counts[t_held.size] = 1;
    ++t_held.size;
  }
}

void Lock::Released() const {
  if (m_rank == LockRank::kUnranked) return;
  const int at = Find(this);
  if (at < 0 || --t_held.counts[at] > 0) return;
  for (int i = at + 1; i < t_held.size; ++i) {
    t_held.locks[i - 1] = t_held.locks[i];
    t_held.counts[i - 1] = t_held.counts[i];
  }
  --t_held.size;
}

#endif

}  // namespace prtc::platform
