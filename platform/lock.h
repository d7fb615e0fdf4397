// Re-entrant lock with the behaviour of a Windows critical section: the thread
// that holds it may enter again, and must leave as often as it entered.
#pragma once

#include <mutex>

namespace prtc::platform {

class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Enter() { m_mutex.lock(); }
  void Leave() { m_mutex.unlock(); }
  // True when the lock was taken (always for the thread that already holds it).
  bool TryEnter() { return m_mutex.try_lock(); }

  // Lockable, so std::lock_guard / std::unique_lock / std::scoped_lock work.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex m_mutex;
};

// Holds a Lock for the lifetime of the guard.
class LockGuard {
 public:
  explicit LockGuard(Lock& lock) : m_lock(lock) { m_lock.Enter(); }
  ~LockGuard() { m_lock.Leave(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& m_lock;
};

}  // namespace prtc::platform
