#include "tests/support/failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {
thread_local uint64_t t_countdown = 0;
thread_local bool t_failAll = false;
thread_local uint64_t t_count = 0;

bool ShouldFail() {
  ++t_count;
  if (t_failAll) return true;
  if (t_countdown == 0) return false;
  return --t_countdown == 0;
}

void* Allocate(std::size_t size) {
  if (ShouldFail()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

namespace prtc::test {
void FailAllocationAfter(uint64_t n) { t_countdown = n; }
void FailAllAllocations(bool on) { t_failAll = on; }
uint64_t AllocationCount() { return t_count; }
void ResetAllocationCount() { t_count = 0; }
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
