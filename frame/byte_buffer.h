#pragma once
// A byte array whose allocated length is tracked apart from the number of valid bytes
// (which its owner keeps). Growing does not preserve the contents: every user rewrites
// the buffer from its start after growing it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "frame/allocator.h"

namespace prtc {

// Bytes to allocate for `needed`: half as much again, so that growing costs amortised linear
// time, but growth never takes an allocation past `limit` (a connection's hold-back cap, so
// that a peer cannot make the library allocate half a cap more than it holds); `needed`
// itself is never cut.
inline uint32_t GrownLength(uint32_t needed, uint64_t limit) {
  const uint64_t grown = uint64_t(needed) + needed / 2;
  return static_cast<uint32_t>(std::max<uint64_t>(needed, std::min<uint64_t>(grown, limit)));
}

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
