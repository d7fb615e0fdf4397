#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace prtc::platform {

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t SecondsClock() {
  // system_clock counts from the Unix epoch (guaranteed since C++20).
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double DiffSeconds(int64_t later, int64_t earlier) {
  return static_cast<double>(later) - static_cast<double>(earlier);
}

uint64_t MonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace prtc::platform
