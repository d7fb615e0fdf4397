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

}  // namespace prtc
