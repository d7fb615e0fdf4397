#include "platform/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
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

#ifdef PRTC_LOCK_ORDER_CHECK
std::vector<std::string> g_violations;
void Record(const Lock& entering, const Lock& held) {
  g_violations.push_back(std::string(entering.Name()) + " under " + held.Name());
}

// Each case enters the locks in the order given (re-entries and all), then leaves them in
// reverse; the violations the check reports are compared.
TEST(LockOrderCheck, ReportsLocksTakenOutOfOrder) {
  Lock release(LockRank::kFtpRelease, "release");
  Lock predictions(LockRank::kFtpPredictions, "predictions");
  Lock context(LockRank::kContext, "context");
  Lock otherContext(LockRank::kContext, "other context");
  Lock alone(LockRank::kAlone, "alone");
  Lock log(LockRank::kInnermost, "log");
  Lock plain;
  struct Case {
    std::vector<Lock*> order;
    std::vector<std::string> violations;
  };
  const std::vector<Case> cases = {
      {{&release, &predictions, &context, &log}, {}},
      {{&predictions, &release}, {"release under predictions"}},
      {{&predictions, &release, &predictions}, {"release under predictions"}},
      {{&release, &predictions, &release, &predictions}, {}},  // re-entry is always allowed
      {{&context, &otherContext}, {"other context under context"}},
      {{&alone, &log, &alone}, {}},
      {{&context, &alone}, {"alone under context"}},
      {{&alone, &predictions}, {"predictions under alone"}},
      {{&log, &plain, &context}, {"context under log"}},
      {{&predictions, &plain, &release}, {"release under predictions"}},  // unranked: not checked
  };
  const LockOrderViolationHandler previous = SetLockOrderViolationHandler(&Record);
  for (size_t i = 0; i < cases.size(); ++i) {
    g_violations.clear();
    for (Lock* lock : cases[i].order) lock->Enter();
    for (auto it = cases[i].order.rbegin(); it != cases[i].order.rend(); ++it) (*it)->Leave();
    EXPECT_EQ(g_violations, cases[i].violations) << "case " << i;
  }
  // Held locks are per thread, and released ones are forgotten.
  g_violations.clear();
  predictions.Enter();
  std::thread([&] {
    LockGuard guard(release);
  }).join();
  predictions.Leave();
  { LockGuard guard(release); }
  EXPECT_TRUE(g_violations.empty());
  SetLockOrderViolationHandler(previous);
}
#endif

}  // namespace
}  // namespace prtc::platform
