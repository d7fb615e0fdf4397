#include "platform/event.h"

#include <chrono>

namespace prtc::platform {

void AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_signalled = true;
  }
  m_condition.notify_one();
}

void AutoResetEvent::Reset() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_signalled = false;
}

void AutoResetEvent::Wait() {
  std::unique_lock<std::mutex> guard(m_mutex);
  m_condition.wait(guard, [this] { return m_signalled; });
  m_signalled = false;
}

bool AutoResetEvent::WaitFor(uint32_t timeoutMs) {
  if (timeoutMs == kInfinite) {
    Wait();
    return true;
  }
  std::unique_lock<std::mutex> guard(m_mutex);
  if (!m_condition.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [this] { return m_signalled; })) {
    return false;
  }
  m_signalled = false;
  return true;
}

}  // namespace prtc::platform
