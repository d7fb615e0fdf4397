#include "platform/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace prtc::platform {
namespace {

TEST(WakeTest, ASignalAfterTheTicketIsNeverLost) {
  Wake wake;
  const uint64_t ticket = wake.Ticket();
  wake.Signal();  // between the look and the sleep
  EXPECT_TRUE(wake.WaitAfter(ticket, MonotonicMs() + 10000));
  // Without a signal since the ticket the deadline ends the sleep.
  EXPECT_FALSE(wake.WaitAfter(wake.Ticket(), MonotonicMs() + 20));
}

TEST(WakeTest, EverySignalWakesEveryWaiterToLookAgain) {
  Wake wake;
  std::atomic<int> value{0};
  std::atomic<int> satisfied{0};
  std::vector<std::thread> waiters;
  for (int need = 1; need <= 3; ++need) {
    waiters.emplace_back([&, need] {
      if (wake.WaitUntil([&] { return value.load() >= need; }, 10000)) ++satisfied;
    });
  }
  for (int i = 1; i <= 3; ++i) {
    SleepMs(10);
    value = i;
    wake.Signal();
  }
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(satisfied.load(), 3);
}

TEST(WakeTest, WaitUntilGivesUpAtItsTimeoutWithTheConditionsLastAnswer) {
  Wake wake;
  const uint64_t start = MonotonicMs();
  EXPECT_FALSE(wake.WaitUntil([] { return false; }, 40));
  EXPECT_GE(MonotonicMs() - start, 40u);
  EXPECT_TRUE(wake.WaitUntil([] { return true; }, 0));   // holds already: no sleep
  EXPECT_FALSE(wake.WaitUntil([] { return false; }, 0));  // no time at all
}

}  // namespace
}  // namespace prtc::platform
