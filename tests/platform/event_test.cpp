#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace prtc::platform {
namespace {

// Polls until pred holds or about five seconds have passed.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i) {
    SleepMs(10);
  }
  return pred();
}

TEST(AutoResetEventTest, SignalIsConsumedByOneWait) {
  AutoResetEvent event;
  EXPECT_FALSE(event.WaitFor(0));
  event.Set();
  event.Set();  // not counted twice
  EXPECT_TRUE(event.WaitFor(0));
  EXPECT_FALSE(event.WaitFor(0));

  AutoResetEvent initially(true);
  initially.Wait();
  EXPECT_FALSE(initially.WaitFor(0));

  event.Set();
  event.Reset();
  EXPECT_FALSE(event.WaitFor(0));
}

TEST(AutoResetEventTest, WaitForTimesOutAfterTheTimeout) {
  AutoResetEvent event;
  const uint64_t start = MonotonicMs();
  EXPECT_FALSE(event.WaitFor(60));
  EXPECT_GE(MonotonicMs() - start, 50u);  // small slack for coarse timers
}

TEST(AutoResetEventTest, SetReleasesOneWaiterAtATime) {
  AutoResetEvent event;
  std::atomic<int> woken{0};
  std::atomic<int> timedOut{0};
  auto waiter = [&] {
    if (event.WaitFor(10000)) {
      ++woken;
    } else {
      ++timedOut;
    }
  };
  std::thread first(waiter);
  std::thread second(waiter);
  SleepMs(50);  // let both wait
  event.Set();
  EXPECT_TRUE(Eventually([&] { return woken == 1; }));
  SleepMs(50);
  EXPECT_EQ(woken, 1);
  event.Set();
  EXPECT_TRUE(Eventually([&] { return woken == 2; }));
  first.join();
  second.join();
  EXPECT_EQ(timedOut, 0);
  EXPECT_FALSE(event.WaitFor(0));
}

TEST(AutoResetEventTest, InfiniteWaitEndsOnSet) {
  AutoResetEvent event;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    done = event.WaitFor(AutoResetEvent::kInfinite);
  });
  SleepMs(20);
  event.Set();
  waiter.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace prtc::platform
