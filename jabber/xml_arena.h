#pragma once
// The storage of a parsed XML tree: nodes, attribute arrays and the few texts that differ from
// their bytes as written (decoded references) are carved out of a few large blocks, so a tree
// costs no allocation per node or string, and emptying it for the next stanza keeps the blocks.
// Only trivially destructible objects live here; nothing is destroyed one by one.
//
// Bound: the blocks hold what one tree needs (a small multiple of the parsed bytes, themselves
// capped by the caller); after Clear at most kXmlArenaKept bytes of blocks are kept.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

namespace prtc::jabber {

inline constexpr size_t kXmlArenaKept = 64 * 1024;

class XmlArena {
 public:
  XmlArena() = default;
  XmlArena(const XmlArena&) = delete;
  XmlArena& operator=(const XmlArena&) = delete;
  XmlArena(XmlArena&&) = default;
  XmlArena& operator=(XmlArena&&) = default;

  // `count` value-initialised objects in a row.
  template <class T>
  T* Make(size_t count = 1) {
    static_assert(std::is_trivially_destructible_v<T>);
    void* place = Allocate(sizeof(T) * count, alignof(T));
    T* first = static_cast<T*>(place);
    for (size_t i = 0; i < count; ++i) new (first + i) T();
    return first;
  }
  // A copy of `count` objects in a row.
  template <class T>
  T* CopyOf(const T* objects, size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    void* place = Allocate(sizeof(T) * count, alignof(T));
    if (count > 0) std::memcpy(place, objects, sizeof(T) * count);
    return static_cast<T*>(place);
  }
  // A copy of the bytes that lives as long as the arena's contents.
  std::string_view Copy(std::string_view bytes);
  // Forgets every object; the blocks (up to kXmlArenaKept bytes) serve the next tree.
  void Clear();

 private:
  // The current block's room when it suffices, else the next block's.
  void* Allocate(size_t size, size_t align) {
    if (void* place = TakeFromCurrent(size, align)) return place;
    return AllocateInNextBlock(size, align);
  }
  // Room in the current block, or null.
  void* TakeFromCurrent(size_t size, size_t align) {
    if (m_current >= m_blocks.size()) return nullptr;
    Block& block = m_blocks[m_current];
    const size_t start = (m_used + align - 1) & ~(align - 1);
    if (start > block.size || size > block.size - start) return nullptr;
    m_used = start + size;
    return block.bytes.get() + start;
  }
  void* AllocateInNextBlock(size_t size, size_t align);

  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    size_t size = 0;
  };
  std::vector<Block> m_blocks;
  size_t m_current = 0;  // block being carved
  size_t m_used = 0;     // bytes of it in use
  size_t m_total = 0;    // bytes of all blocks
};

}  // namespace prtc::jabber
