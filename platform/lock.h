// Re-entrant lock with the behaviour of a Windows critical section: the thread
// that holds it may enter again, and must leave as often as it entered.
//
// A lock may carry a rank. Builds with PRTC_LOCK_ORDER_CHECK (every build without NDEBUG, so
// the asan preset and debug builds) check on each Enter that the thread takes its ranked locks
// in ascending rank, that a lock ranked kAlone is taken with no other ranked lock held and
// nothing but kInnermost locks under it, and report a violation through the handler set with
// SetLockOrderViolationHandler (by default: a message on stderr, then abort). Unranked locks
// are not checked. Re-entering a lock the thread already holds is always allowed.
#pragma once

#include <cstdint>
#include <mutex>

#if !defined(NDEBUG) && !defined(PRTC_LOCK_ORDER_CHECK)
#define PRTC_LOCK_ORDER_CHECK 1
#endif

namespace prtc::platform {

// Ascending: a lock may be taken while holding only locks of a lower rank.
enum class LockRank : uint8_t {
  kUnranked = 0,
  kFtpRelease = 10,      // FtpPluginContext::m_releaseLock
  kFtpPredictions = 20,  // FtpPluginContext::m_predictionsLock
  kContext = 30,         // PluginContext::m_lock
  kCharsetTable = 40,    // the ICQ charset table
  kAlone = 200,          // taken alone: FTP connection list, keep-alive thread
  kInnermost = 255,      // diagnostics: may be taken under any lock, takes none
};

class Lock;
// Called with the lock being entered and the held lock that forbids it.
using LockOrderViolationHandler = void (*)(const Lock& entering, const Lock& held);
// Null restores the default; returns the handler that was set.
LockOrderViolationHandler SetLockOrderViolationHandler(LockOrderViolationHandler handler);

class Lock {
 public:
  Lock() = default;
  explicit Lock(LockRank rank, const char* name = "") : m_rank(rank), m_name(name) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Enter() {
    CheckOrder();
    m_mutex.lock();
    Held();
  }
  void Leave() {
    Released();
    m_mutex.unlock();
  }
  // True when the lock was taken (always for the thread that already holds it). Taking a lock
  // without waiting cannot deadlock, so it is recorded but not checked.
  bool TryEnter() {
    if (!m_mutex.try_lock()) return false;
    Held();
    return true;
  }

  // Lockable, so std::lock_guard / std::unique_lock / std::scoped_lock work.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

  LockRank Rank() const { return m_rank; }
  const char* Name() const { return m_name; }

 private:
#ifdef PRTC_LOCK_ORDER_CHECK
  void CheckOrder() const;
  void Held() const;
  void Released() const;
#else
  void CheckOrder() const {}
  void Held() const {}
  void Released() const {}
#endif

  std::recursive_mutex m_mutex;
  LockRank m_rank = LockRank::kUnranked;
  const char* m_name = "";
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
