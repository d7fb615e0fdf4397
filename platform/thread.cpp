#include "platform/thread.h"

#include <system_error>
#include <utility>

namespace prtc::platform {

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body) {
  if (m_thread.joinable() || !body) {
    return false;
  }
  try {
    m_thread = std::thread([run = std::move(body)]() noexcept {
      try {
        run();
      } catch (...) {
        // Nothing above this frame could handle it; end the thread.
      }
    });
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void Thread::Join() {
  if (!m_thread.joinable()) {
    return;
  }
  if (m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();
    return;
  }
  m_thread.join();
}

}  // namespace prtc::platform
