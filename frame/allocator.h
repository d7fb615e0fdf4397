#pragma once
// The library's one byte-array allocator. Text buffers handed to the host, the buffers the
// host replaces through ReallocateBuffer and the frame's growable buffers all come from here.
#include <cstddef>
#include <cstdint>

#include "prtc/prtc.h"

namespace prtc {

// Throws std::bad_alloc when no memory can be had.
uint8_t* AllocateArray(size_t size);
// Accepts null.
void ReleaseArray(uint8_t* array) noexcept;

// The function handed out by every Init: releases *buffer, allocates `size` uninitialised bytes.
bool PRTC_CALL ReallocateBuffer(uint8_t** buffer, uint32_t size);
// Calls of ReallocateBuffer so far, from any thread. A holder of arrays it lent to the host
// compares the count before and after: a replacement can reuse the address of the array it
// released, so an unchanged pointer alone does not show an unchanged array.
uint32_t ReallocationCount() noexcept;

}  // namespace prtc
