// A wake for threads that wait for a condition other threads change: whoever changes what a
// waiter looks at signals the wake, and every waiter looks again. A waiter sleeps until it is
// signalled or its deadline passes, never polling; the sleep always has a deadline, so a thread
// asleep in it is told apart from one that waits for a lock (a host watching this process's
// threads relies on that).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace prtc::platform {

class Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // The number of signals so far: taken before looking at the condition, it lets WaitAfter
  // see a signal that came between the look and the sleep.
  uint64_t Ticket();
  // Something a waiter looks at changed: every waiter wakes and looks again.
  void Signal();
  // Sleeps until a signal after `ticket` or until the steady clock (MonotonicMs) reaches
  // `deadlineMs`. False when the deadline came first.
  bool WaitAfter(uint64_t ticket, uint64_t deadlineMs);

  // Waits until done() holds, looking again at every signal, for at most timeoutMs. Returns
  // done()'s last answer (false: timed out). done() is called without the wake's lock held.
  template <typename Done>
  bool WaitUntil(Done done, uint32_t timeoutMs) {
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
      const uint64_t ticket = Ticket();
      if (done()) return true;
      if (!WaitAfter(ticket, deadline)) return done();
    }
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  uint64_t m_signals = 0;
};

}  // namespace prtc::platform
