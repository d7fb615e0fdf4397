#include "platform/wake.h"

#include <chrono>

namespace prtc::platform {

uint64_t Wake::Ticket() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_signals;
}

void Wake::Signal() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_signals;
  }
  m_changed.notify_all();
}

bool Wake::WaitAfter(uint64_t ticket, uint64_t deadlineMs) {
  // MonotonicMs is the steady clock's count of milliseconds; the deadline is a point of it.
  const std::chrono::steady_clock::time_point deadline{std::chrono::milliseconds(deadlineMs)};
  std::unique_lock<std::mutex> guard(m_mutex);
  return m_changed.wait_until(guard, deadline, [&] { return m_signals != ticket; });
}

}  // namespace prtc::platform
