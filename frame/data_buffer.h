#pragma once
// The bytes a connection works on: the main data of a process call and each side's held-back
// bytes. Holds the bytes, their size and a spare tail behind them that is zero (at least the
// byte at Size() and the spare bytes asked for), which the parsers rely on to read a
// terminator or a length written behind the data. The size changes only through the
// operations below.
#include <cstdint>
#include <cstring>

#include "frame/byte_buffer.h"

namespace prtc {

class DataBuffer {
 public:
  DataBuffer() = default;
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;
  DataBuffer(DataBuffer&&) noexcept = default;
  DataBuffer& operator=(DataBuffer&&) noexcept = default;

  uint8_t* Data() { return m_bytes.Data(); }
  const uint8_t* Data() const { return m_bytes.Data(); }
  uint32_t Size() const { return m_size; }
  bool Empty() const { return m_size == 0; }
  // Allocated bytes, the spare tail included.
  uint32_t Capacity() const { return m_bytes.Length(); }

  // Makes the buffer hold a copy of `bytes` (which may lie inside it). Throws std::bad_alloc;
  // on failure the buffer is unchanged.
  void Assign(const uint8_t* bytes, uint32_t length, uint32_t spare = 0);
  // Assign for bytes outside the buffer that fit, with `spare` zero bytes and the terminator,
  // into the storage it has: the copy without any allocation. False (buffer unchanged) when
  // they do not fit.
  bool AssignWithin(const uint8_t* bytes, uint32_t length, uint32_t spare) {
    if (uint64_t(length) + spare + 1 > m_bytes.Length()) return false;
    uint8_t* const data = m_bytes.Data();
    if (length > 0) std::memcpy(data, bytes, length);
    m_size = length;
    if (spare < 16 && uint64_t(length) + 16 <= m_bytes.Length()) {
      std::memset(data + length, 0, 16);  // a fixed size: no call
    } else {
      std::memset(data + length, 0, size_t(spare) + 1);
    }
    return true;
  }
  // Appends `bytes` behind the bytes held; the held bytes are copied only when the buffer
  // grows (geometrically, so appending costs amortised time linear in the bytes appended).
  void Append(const uint8_t* bytes, uint32_t length, uint32_t spare = 0);
  // Removes `count` bytes at `offset`; the bytes behind move up, the freed tail is zeroed.
  void Erase(uint32_t offset, uint32_t count);
  // Replaces `count` bytes at `offset` by `bytes` (which must not lie inside the buffer).
  void Replace(uint32_t offset, uint32_t count, const uint8_t* bytes, uint32_t length);
  // Keeps the first `size` bytes; the rest becomes spare tail.
  void Truncate(uint32_t size);
  // Counts `count` bytes that the caller wrote into the spare tail as data.
  void Extend(uint32_t count);
  // Installs a rebuilt buffer from AllocateArray (`length` bytes and a zero behind them) and
  // releases it, also on failure.
  void Adopt(uint8_t* array, uint32_t length);
  // Moves the bytes from `offset` on into `held` (replacing what it held) and keeps the bytes
  // before. Moving everything hands the storage over without copying.
  void MoveTailTo(uint32_t offset, DataBuffer& held);
  // Makes room for `capacity` bytes in all (spare tail included), keeping the bytes held.
  void Reserve(uint64_t capacity) { Reserve(capacity, m_size); }
  // Growth never takes the storage past `limit` (GrownLength); the limit stays with this buffer
  // when storage is swapped.
  void SetGrowthLimit(uint64_t limit) { m_growthLimit = limit; }
  // Size 0; the storage is kept for reuse.
  void Clear() {
    m_size = 0;
    if (m_bytes.Length() > 0) m_bytes.Data()[0] = 0;
  }
  void Release() noexcept;
  void Swap(DataBuffer& other) noexcept;

 private:
  // Makes room for `needed` bytes, keeping the first `keep` bytes.
  void Reserve(uint64_t needed, uint32_t keep);

  ByteBuffer m_bytes;
  uint32_t m_size = 0;
  uint64_t m_growthLimit = UINT64_MAX;
};

}  // namespace prtc
