#pragma once
// The keep-alive thread of FTP data connections: while a data connection waits for the host to
// analyse a large last block, the thread hands the client a few bytes of the held data now and
// then so that the client does not give the connection up. One thread for the whole library,
// started on the first registration and stopped by prtc_ftp_Done.
//
// The keep-alive lock is never held together with a plug-in context lock: targets are called
// outside it, and a target must not take the keep-alive lock itself.
#include <cstddef>
#include <cstdint>

#include "prtc/prtc.h"

namespace prtc::ftp {

// Default time between two deliveries of the thread.
inline constexpr uint32_t kDefaultKeepAlivePeriodMs = 5000;

// A connection the thread serves. KeepAlivePulse runs on the keep-alive thread while the
// connection's own thread is blocked in the host's Analyze; registration and unregistration
// order the accesses of the two threads.
class KeepAliveTarget {
 public:
  virtual void KeepAlivePulse(SendBack sendBack) = 0;

 protected:
  ~KeepAliveTarget() = default;
};

// False for a null target. Starts the thread if it does not run; appends an entry.
bool RegisterKeepAlive(KeepAliveTarget* target, SendBack sendBack);
// Removes the target's first entry, waiting while the thread is in a pass over it. True.
bool UnregisterKeepAlive(KeepAliveTarget* target);
// Signals the thread, waits for its end and forgets it; the next registration starts a new one.
void StopKeepAlive();

// Setting: the period of the thread (takes effect with its next wait; a thread already waiting
// finishes its current period first).
void SetKeepAlivePeriodMs(uint32_t periodMs);
uint32_t KeepAlivePeriodMs();
// Test access: whether the thread runs, and the number of registered entries.
bool KeepAliveRunning();
size_t KeepAliveEntryCount();

}  // namespace prtc::ftp
