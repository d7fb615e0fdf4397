#include "thread_state.h"

#include <fcntl.h>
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
    // The system call it sleeps in, by number.
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", static_cast<int>(thread));
    const int call = open(path, O_RDONLY | O_CLOEXEC);
    if (call >= 0) {
      const ssize_t got = read(call, text, 32);
      close(call);
      if (got > 0) {
        text[got] = '\0';
        const long number = std::strtol(text, nullptr, 10);
        state.timedSleep = number == SYS_nanosleep || number == SYS_clock_nanosleep;
      }
    }
  }
  return state;
}

}  // namespace prtc::replay
