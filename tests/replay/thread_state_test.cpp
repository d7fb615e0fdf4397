// The kernel's view of a thread that the replay dispatcher reads to tell a call waiting for
// another connection (asleep on a wake with a deadline, or polling) from one held by a lock.
#include "thread_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace prtc::replay {
namespace {

// Runs `sleep` on a thread and waits (at most about 5 s) until the thread's state satisfies
// `seen`; `release` then ends the sleep.
bool SeenWhileAsleep(const std::function<void()>& sleep, const std::function<void()>& release,
                     const std::function<bool(const ThreadState&)>& seen) {
  std::atomic<pid_t> id{0};
  std::thread thread([&] {
    id = CurrentThreadId();
    sleep();
  });
  bool ok = false;
  for (int i = 0; i < 5000 && !ok; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (id.load() != 0) ok = seen(ThreadStateOf(id.load()));
  }
  release();
  thread.join();
  return ok;
}

TEST(ThreadState, TellsAWaitOnAWakeFromALockAndAPoll) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  auto release = [&] {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  };
  // A condition's timed wait: what the library's waits for another connection sleep in.
  EXPECT_TRUE(SeenWhileAsleep(
      [&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
      },
      release, [](const ThreadState& s) {
        return s.readable && s.sleeping && s.wakeWait && !s.timedSleep;
      }));

  // A lock: neither.
  std::mutex held;
  held.lock();
  EXPECT_TRUE(SeenWhileAsleep(
      [&] { std::lock_guard lock(held); }, [&] { held.unlock(); },
      [](const ThreadState& s) { return s.sleeping && !s.wakeWait && !s.timedSleep; }));

  // A poll: a timed sleep, again and again.
  std::atomic<bool> stop{false};
  EXPECT_TRUE(SeenWhileAsleep(
      [&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      [&] { stop = true; },
      [](const ThreadState& s) { return s.sleeping && s.timedSleep && !s.wakeWait; }));
}

}  // namespace
}  // namespace prtc::replay
