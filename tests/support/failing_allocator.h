#pragma once
// Test-build allocator that fails on demand: replaces the global operator new so that the
// Nth allocation of the current thread throws std::bad_alloc (nothrow forms return null).
#include <cstdint>

namespace prtc::test {

// Fail the allocation `n` allocations from now on this thread (1 = the next one); 0 disarms.
void FailAllocationAfter(uint64_t n);
// Every allocation from now on fails until disarmed.
void FailAllAllocations(bool on);
// Allocations made on this thread since the counter was last reset.
uint64_t AllocationCount();
void ResetAllocationCount();

// While paused (calls nest), allocations of this thread are neither counted nor failed, so a
// test can drive a session and let only the library's own allocations count.
void PauseAllocationFailures();
void ResumeAllocationFailures();
struct AllocationPause {
  AllocationPause() { PauseAllocationFailures(); }
  ~AllocationPause() { ResumeAllocationFailures(); }
};
// Inside a pause: counting and failing apply again for the scope.
struct AllocationUnpause {
  AllocationUnpause() { ResumeAllocationFailures(); }
  ~AllocationUnpause() { PauseAllocationFailures(); }
};

// Bytes allocated and not yet released by this thread (a block released by another thread
// counts there), and the highest value since the last reset.
int64_t LiveBytes();
int64_t PeakLiveBytes();
void ResetPeakLiveBytes();  // the peak starts again from the current live bytes

// Disarms on scope exit.
struct AllocationFailureScope {
  explicit AllocationFailureScope(uint64_t n) { FailAllocationAfter(n); }
  ~AllocationFailureScope() {
    FailAllocationAfter(0);
    FailAllAllocations(false);
  }
};

}  // namespace prtc::test
