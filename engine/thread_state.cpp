#include "thread_state.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace prtc::replay {

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

ThreadState ThreadStateOf(pid_t thread) {
  ThreadState state;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%d/status", static_cast<int>(thread));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return state;
  char text[4096];
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return state;
  text[n] = '\0';
  const char* status = std::strstr(text, "\nState:");
  const char* sleeps = std::strstr(text, "\nvoluntary_ctxt_switches:");
  if (status == nullptr || sleeps == nullptr) return state;
  status += std::strlen("\nState:");
  while (*status == ' ' || *status == '\t') ++status;
  state.readable = true;
  state.sleeping = *status == 'S';
  state.sleeps = std::strtoull(sleeps + std::strlen("\nvoluntary_ctxt_switches:"), nullptr, 10);
  if (state.sleeping) {
    // The system call it sleeps in, by number, and its arguments.
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", static_cast<int>(thread));
    const int call = open(path, O_RDONLY | O_CLOEXEC);
    if (call >= 0) {
      const ssize_t got = read(call, text, 160);
      close(call);
      if (got > 0) {
        text[got] = '\0';
        char* at = text;
        const long number = std::strtol(at, &at, 10);
        state.timedSleep = number == SYS_nanosleep || number == SYS_clock_nanosleep;
        if (number == SYS_futex) {
          // "NUMBER ADDRESS OP VALUE TIMEOUT ...": a wait (not a lock's) with a timeout.
          unsigned long long args[4] = {};
          for (unsigned long long& arg : args) arg = std::strtoull(at, &at, 16);
          const unsigned long long op = args[1] & 0x7f;  // without the private and clock flags
          state.wakeWait = (op == FUTEX_WAIT || op == FUTEX_WAIT_BITSET) && args[3] != 0;
        }
      }
    }
  }
  return state;
}

}  // namespace prtc::replay
