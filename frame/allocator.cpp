#include "frame/allocator.h"

#include <new>

namespace prtc {

uint8_t* AllocateArray(size_t size) { return new uint8_t[size == 0 ? 1 : size]; }

void ReleaseArray(uint8_t* array) noexcept { delete[] array; }

bool PRTC_CALL ReallocateBuffer(uint8_t** buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  ReleaseArray(*buffer);
  *buffer = new (std::nothrow) uint8_t[size];
  return *buffer != nullptr;
}

}  // namespace prtc
