#include "tests/support/failing_allocator.h"

#include <cstdlib>
#include <new>
#if defined(_WIN32)
#include <malloc.h>
#define PRTC_BLOCK_SIZE(p) _msize(p)
#else
#include <malloc.h>
#define PRTC_BLOCK_SIZE(p) malloc_usable_size(p)
#endif

namespace {
thread_local uint64_t t_countdown = 0;
thread_local bool t_failAll = false;
thread_local uint64_t t_count = 0;
thread_local int t_paused = 0;
thread_local int64_t t_liveBytes = 0;
thread_local int64_t t_peakLiveBytes = 0;

bool ShouldFail() {
  if (t_paused > 0) return false;
  ++t_count;
  if (t_failAll) return true;
  if (t_countdown == 0) return false;
  return --t_countdown == 0;
}

void* Allocate(std::size_t size) {
  if (ShouldFail()) return nullptr;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) {
    t_liveBytes += static_cast<int64_t>(PRTC_BLOCK_SIZE(p));
    if (t_liveBytes > t_peakLiveBytes) t_peakLiveBytes = t_liveBytes;
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  t_liveBytes -= static_cast<int64_t>(PRTC_BLOCK_SIZE(p));
  std::free(p);
}
}  // namespace

namespace prtc::test {
void FailAllocationAfter(uint64_t n) { t_countdown = n; }
void FailAllAllocations(bool on) { t_failAll = on; }
uint64_t AllocationCount() { return t_count; }
void ResetAllocationCount() { t_count = 0; }
void PauseAllocationFailures() { ++t_paused; }
void ResumeAllocationFailures() { --t_paused; }
int64_t LiveBytes() { return t_liveBytes; }
int64_t PeakLiveBytes() { return t_peakLiveBytes; }
void ResetPeakLiveBytes() { t_peakLiveBytes = t_liveBytes; }
}  // namespace prtc::test

void* operator new(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
