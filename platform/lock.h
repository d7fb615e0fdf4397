// Re-entrant lock with the behaviour of a Windows critical section: the thread
// that holds it may enter again, and must leave as often as it entered. An uncontended Enter
// and Leave cost one atomic operation each; a thread that has to wait sleeps on a condition
// variable and is woken by the Leave that frees the lock.
//
// A lock may carry a rank. Builds with PRTC_LOCK_ORDER_CHECK (every build without NDEBUG, so
// the asan preset and debug builds) check on each Enter that the thread takes its ranked locks
// in ascending rank, that a lock ranked kAlone is taken with no other ranked lock held and
// nothing but kInnermost locks under it, and report a violation through the handler set with
// SetLockOrderViolationHandler (by default: a message on stderr, then abort). Unranked locks
// are not checked. Re-entering a lock the thread already holds is always allowed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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
    const std::thread::id self = std::this_thread::get_id();
    if (m_owner.load(std::memory_order_relaxed) != self) {
      if (!TakeFree()) Wait();
      m_owner.store(self, std::memory_order_relaxed);
    }
    ++m_depth;
    Held();
  }
  void Leave() {
    Released();
    if (--m_depth > 0) return;
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    if (m_state.exchange(kFree, std::memory_order_release) == kContended) Wake();
  }
  // True when the lock was taken (always for the thread that already holds it). Taking a lock
  // without waiting cannot deadlock, so it is recorded but not checked.
  bool TryEnter() {
    const std::thread::id self = std::this_thread::get_id();
    if (m_owner.load(std::memory_order_relaxed) != self) {
      if (!TakeFree()) return false;
      m_owner.store(self, std::memory_order_relaxed);
    }
    ++m_depth;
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

  // m_state: free, held, or held with a thread that may be waiting (its Leave wakes one).
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kContended = 2;
  bool TakeFree() {
    uint32_t expected = kFree;
    return m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                           std::memory_order_relaxed);
  }
  // Waits until the lock is free and takes it, marked as contended.
  void Wait();
  void Wake();

  std::atomic<uint32_t> m_state{kFree};
  // Where waiting threads sleep (used only when the lock is contended).
  std::mutex m_sleepMutex;
  std::condition_variable m_sleep;
  // The holder: only the holder writes its own id here, so a thread that reads its own id
  // holds the lock. m_depth counts its entries and is used by the holder alone.
  std::atomic<std::thread::id> m_owner{};
  uint32_t m_depth = 0;
  static_assert(std::atomic<std::thread::id>::is_always_lock_free);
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
