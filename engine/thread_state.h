// What the kernel says of one of this process's threads: whether it sleeps, in what kind of sleep,
// and how often it has gone to sleep of its own accord. A thread asleep on a wake with a deadline
// (a condition variable's timed wait: the library's waits for another connection) is woken by
// whatever changes what it waits for, so while it sleeps there it still waits. A thread that
// polls (a timed sleep) and sleeps again after waking since a given moment has looked at the
// world since then and is still waiting.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace prtc::replay {

struct ThreadState {
  bool readable = false;    // false: the thread is gone or /proc cannot be read
  bool sleeping = false;    // state S (an interruptible sleep: a sleep, a lock, a condition)
  uint64_t sleeps = 0;      // voluntary context switches so far
  bool timedSleep = false;  // asleep in nanosleep: a wait that polls, not a lock
  bool wakeWait = false;    // asleep in a futex wait with a deadline: a condition's timed wait
};

// The calling thread's id, as ThreadStateOf takes it.
pid_t CurrentThreadId();

ThreadState ThreadStateOf(pid_t thread);

}  // namespace prtc::replay
