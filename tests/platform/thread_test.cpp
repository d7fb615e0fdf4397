#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/event.h"

namespace prtc::platform {
namespace {

TEST(ThreadTest, StartRunsBodyAndJoinWaitsForIt) {
  Thread thread;
  EXPECT_FALSE(thread.Joinable());
  AutoResetEvent release;
  std::atomic<int> runs{0};
  ASSERT_TRUE(thread.Start([&] {
    release.Wait();
    ++runs;
  }));
  EXPECT_TRUE(thread.Joinable());
  EXPECT_FALSE(thread.Start([] {}));  // one thread at a time
  release.Set();
  thread.Join();
  EXPECT_FALSE(thread.Joinable());
  EXPECT_EQ(runs, 1);
  thread.Join();  // nothing to join

  ASSERT_TRUE(thread.Start([&] { ++runs; }));  // reusable after Join
  thread.Join();
  EXPECT_EQ(runs, 2);
}

TEST(ThreadTest, EmptyBodyIsRefused) {
  Thread thread;
  EXPECT_FALSE(thread.Start(std::function<void()>()));
  EXPECT_FALSE(thread.Joinable());
}

TEST(ThreadTest, DestructorJoins) {
  std::atomic<bool> finished{false};
  {
    Thread thread;
    ASSERT_TRUE(thread.Start([&] {
      SleepMs(30);
      finished = true;
    }));
  }
  EXPECT_TRUE(finished);
}

TEST(ThreadTest, ExceptionInBodyEndsOnlyTheThread) {
  Thread thread;
  ASSERT_TRUE(thread.Start([] { throw std::runtime_error("body failed"); }));
  thread.Join();
  EXPECT_FALSE(thread.Joinable());
}

}  // namespace
}  // namespace prtc::platform
