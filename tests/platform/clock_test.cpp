#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace prtc::platform {
namespace {

TEST(ClockTest, SecondsClockIsUnixTime) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t now = SecondsClock();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  // time() may read a coarse clock that runs a tick behind the precise one, so at a second
  // boundary it can still show the previous second after SecondsClock() showed the next.
  EXPECT_GE(now, before);
  EXPECT_LE(now, after + 1);
  EXPECT_DOUBLE_EQ(DiffSeconds(now + 90, now), 90.0);
  EXPECT_DOUBLE_EQ(DiffSeconds(now, now + 5), -5.0);
}

TEST(ClockTest, SleepAdvancesMonotonicClock) {
  const uint64_t start = MonotonicMs();
  SleepMs(40);
  const uint64_t end = MonotonicMs();
  EXPECT_GE(end - start, 35u);  // small slack for coarse timers
  SleepMs(0);
  EXPECT_GE(MonotonicMs(), end);
}

}  // namespace
}  // namespace prtc::platform
