#pragma once
// A byte array whose allocated length is tracked apart from the number of valid bytes
// (which its owner keeps). Growing does not preserve the contents: every user rewrites
// the buffer from its start after growing it.
#include <cstdint>
#include <cstring>
#include <utility>

#include "frame/allocator.h"

namespace prtc {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept
      : m_bytes(std::exchange(other.m_bytes, nullptr)), m_length(std::exchange(other.m_length, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      m_bytes = std::exchange(other.m_bytes, nullptr);
      m_length = std::exchange(other.m_length, 0);
    }
    return *this;
  }
  ~ByteBuffer() { Release(); }

  uint8_t* Data() { return m_bytes; }
  const uint8_t* Data() const { return m_bytes; }
  uint32_t Length() const { return m_length; }

  // Replaces the array by an uninitialised one of `length` bytes. Throws std::bad_alloc; on
  // failure the buffer is unchanged.
  void Reallocate(uint32_t length) {
    uint8_t* fresh = AllocateArray(length);
    ReleaseArray(m_bytes);
    m_bytes = fresh;
    m_length = length;
  }

  // Grows to `length` + `length` / 2 when `needed` exceeds the current length.
  void GrowFor(uint32_t needed, uint32_t length) {
    if (needed > m_length) Reallocate(length + length / 2);
  }

  // Takes ownership of an array from AllocateArray.
  void Adopt(uint8_t* array, uint32_t length) {
    ReleaseArray(m_bytes);
    m_bytes = array;
    m_length = length;
  }

  void Release() noexcept {
    ReleaseArray(m_bytes);
    m_bytes = nullptr;
    m_length = 0;
  }

 private:
  uint8_t* m_bytes = nullptr;
  uint32_t m_length = 0;
};

}  // namespace prtc
