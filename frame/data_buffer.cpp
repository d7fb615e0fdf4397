#include "frame/data_buffer.h"

#include <cstring>
#include <new>
#include <utility>

namespace prtc {

namespace {
// Sizes stay far below 2^32 so that offsets and sums computed by the parsers cannot wrap.
constexpr uint64_t kMaxBuffer = 0xFFFFFFFFull / 2;
}  // namespace

void DataBuffer::Reserve(uint64_t needed, uint32_t keep) {
  if (needed <= m_bytes.Length()) return;
  if (needed > kMaxBuffer) throw std::bad_alloc();
  ByteBuffer fresh;
  fresh.Reallocate(GrownLength(static_cast<uint32_t>(needed), m_growthLimit));
  if (keep > 0) std::memcpy(fresh.Data(), m_bytes.Data(), keep);
  m_bytes = std::move(fresh);
}

void DataBuffer::Assign(const uint8_t* bytes, uint32_t length, uint32_t spare) {
  const uint64_t needed = uint64_t(length) + spare + 1;
  if (needed > m_bytes.Length()) {
    // The bytes may lie in the old storage: copy before it goes.
    if (needed > kMaxBuffer) throw std::bad_alloc();
    ByteBuffer fresh;
    fresh.Reallocate(GrownLength(static_cast<uint32_t>(needed), m_growthLimit));
    if (length > 0) std::memcpy(fresh.Data(), bytes, length);
    m_bytes = std::move(fresh);
  } else if (length > 0) {
    std::memmove(m_bytes.Data(), bytes, length);
  }
  m_size = length;
  std::memset(m_bytes.Data() + m_size, 0, size_t(spare) + 1);
}

void DataBuffer::Append(const uint8_t* bytes, uint32_t length, uint32_t spare) {
  if (bytes == nullptr) length = 0;
  Reserve(uint64_t(m_size) + length + spare + 1, m_size);
  if (length > 0) std::memcpy(m_bytes.Data() + m_size, bytes, length);
  m_size += length;
  std::memset(m_bytes.Data() + m_size, 0, size_t(spare) + 1);
}

void DataBuffer::Erase(uint32_t offset, uint32_t count) {
  if (offset >= m_size || count == 0) return;
  if (count > m_size - offset) count = m_size - offset;
  uint8_t* data = m_bytes.Data();
  std::memmove(data + offset, data + offset + count, m_size - offset - count);
  m_size -= count;
  std::memset(data + m_size, 0, count);
}

void DataBuffer::Replace(uint32_t offset, uint32_t count, const uint8_t* bytes, uint32_t length) {
  if (offset > m_size) offset = m_size;
  if (count > m_size - offset) count = m_size - offset;
  if (length > count) {
    Reserve(uint64_t(m_size) + (length - count) + 1, m_size);
  }
  uint8_t* data = m_bytes.Data();
  if (length != count) {
    std::memmove(data + offset + length, data + offset + count, m_size - offset - count);
  }
  if (length > 0) std::memcpy(data + offset, bytes, length);
  const uint32_t before = m_size;
  m_size = m_size - count + length;
  if (m_size < before) std::memset(data + m_size, 0, before - m_size);
  if (Capacity() > m_size) data[m_size] = 0;
}

void DataBuffer::Truncate(uint32_t size) {
  if (size >= m_size) return;
  std::memset(m_bytes.Data() + size, 0, m_size - size);
  m_size = size;
}

void DataBuffer::Extend(uint32_t count) {
  if (uint64_t(m_size) + count >= m_bytes.Length()) throw std::bad_alloc();
  m_size += count;
}

void DataBuffer::Adopt(uint8_t* array, uint32_t length) {
  try {
    Assign(array, length);
  } catch (...) {
    ReleaseArray(array);
    throw;
  }
  ReleaseArray(array);
}

void DataBuffer::MoveTailTo(uint32_t offset, DataBuffer& held) {
  if (offset >= m_size) {
    held.Clear();
    return;
  }
  if (offset == 0) {
    held.Clear();
    Swap(held);
    return;
  }
  held.Assign(m_bytes.Data() + offset, m_size - offset);
  Truncate(offset);
}

void DataBuffer::Release() noexcept {
  m_bytes.Release();
  m_size = 0;
}

void DataBuffer::Swap(DataBuffer& other) noexcept {
  std::swap(m_bytes, other.m_bytes);
  std::swap(m_size, other.m_size);
}

}  // namespace prtc
