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

// Disarms on scope exit.
struct AllocationFailureScope {
  explicit AllocationFailureScope(uint64_t n) { FailAllocationAfter(n); }
  ~AllocationFailureScope() {
    FailAllocationAfter(0);
    FailAllAllocations(false);
  }
};

}  // namespace prtc::test
