// Auto-reset event: Set leaves the event signalled until exactly one waiter
// consumes it (a Set while already signalled is not counted twice).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace prtc::platform {

class AutoResetEvent {
 public:
  // Timeout value of WaitFor that means "no limit".
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  explicit AutoResetEvent(bool initiallySignalled = false) : m_signalled(initiallySignalled) {}
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  // Signals the event; releases one waiter (now or the next one to wait).
  void Set();
  // Clears the signal without waking anybody.
  void Reset();
  // Waits until signalled, then clears the signal.
  void Wait();
  // Waits at most timeoutMs (kInfinite: no limit). True when the event was
  // signalled (the signal is then cleared), false on timeout.
  bool WaitFor(uint32_t timeoutMs);

 private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  bool m_signalled;
};

}  // namespace prtc::platform
