#include "platform/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace prtc::platform {
namespace {

bool TryFromOtherThread(Lock& lock) {
  bool taken = false;
  std::thread other([&] {
    taken = lock.TryEnter();
    if (taken) {
      lock.Leave();
    }
  });
  other.join();
  return taken;
}

TEST(LockTest, OwnerReentersAndOthersWaitUntilLastLeave) {
  Lock lock;
  lock.Enter();
  lock.Enter();
  EXPECT_TRUE(lock.TryEnter());
  EXPECT_FALSE(TryFromOtherThread(lock));
  lock.Leave();
  lock.Leave();
  EXPECT_FALSE(TryFromOtherThread(lock));  // still held once
  lock.Leave();
  EXPECT_TRUE(TryFromOtherThread(lock));
}

TEST(LockTest, GuardsReleaseOnScopeExit) {
  Lock lock;
  {
    LockGuard outer(lock);
    {
      std::lock_guard<Lock> inner(lock);  // standard guards work too
      EXPECT_FALSE(TryFromOtherThread(lock));
    }
    EXPECT_FALSE(TryFromOtherThread(lock));
  }
  EXPECT_TRUE(TryFromOtherThread(lock));
}

TEST(LockTest, ExcludesOtherThreads) {
  Lock lock;
  long counter = 0;  // deliberately not atomic
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        LockGuard guard(lock);
        LockGuard again(lock);
        if (inside.fetch_add(1) != 0) {
          overlap = true;
        }
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
}  // namespace prtc::platform
