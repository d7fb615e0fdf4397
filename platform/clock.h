// Sleeping and clocks.
#pragma once

#include <cstdint>

namespace prtc::platform {

// Blocks the calling thread for at least ms milliseconds.
void SleepMs(uint32_t ms);
// Wall-clock seconds since 1970-01-01 00:00:00 UTC.
int64_t SecondsClock();
// later - earlier in seconds.
double DiffSeconds(int64_t later, int64_t earlier);
// Milliseconds of a steady clock (never goes back; arbitrary origin).
uint64_t MonotonicMs();

}  // namespace prtc::platform
