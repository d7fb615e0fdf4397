#include "frame/allocator.h"

#include <atomic>
#include <new>

namespace prtc {

namespace {
std::atomic<uint32_t> g_reallocations{0};
}  // namespace

uint8_t* AllocateArray(size_t size) { return new uint8_t[size == 0 ? 1 : size]; }

void ReleaseArray(uint8_t* array) noexcept { delete[] array; }

bool PRTC_CALL ReallocateBuffer(uint8_t** buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  g_reallocations.fetch_add(1, std::memory_order_relaxed);
  ReleaseArray(*buffer);
  *buffer = new (std::nothrow) uint8_t[size];
  return *buffer != nullptr;
}

uint32_t ReallocationCount() noexcept { return g_reallocations.load(std::memory_order_acquire); }

}  // namespace prtc
