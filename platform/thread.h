// A joinable thread of the library's own (the FTP keep-alive thread).
#pragma once

#include <functional>
#include <thread>

namespace prtc::platform {

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins a thread that is still joinable.
  ~Thread();

  // Starts body on a new thread. False when a thread is already joinable, the
  // body is empty, or the system cannot create a thread. An exception that
  // leaves the body ends the thread quietly: it never reaches the host.
  bool Start(std::function<void()> body);
  // Waits for the thread to end; nothing happens when none is joinable. Called
  // on the thread itself it detaches instead (joining would deadlock).
  void Join();
  bool Joinable() const { return m_thread.joinable(); }

 private:
  std::thread m_thread;
};

}  // namespace prtc::platform
