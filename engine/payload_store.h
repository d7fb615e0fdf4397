// The payload chunks on their way from the capture reader to the connections' calls. The
// submitting thread copies each chunk into a block of kBlockBytes; the call that takes it, on
// another thread, releases it; a block whose chunks have all been released is used again. So a
// chunk costs no allocation of its own, and nothing allocated on the submitting thread is freed
// on the calling one (a cross-thread free is the slow path of the C library's allocator).
//
// Add is called by one thread at a time; Release by any thread. The store must outlive its
// chunks: its destructor frees every block, released or not.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace prtc::replay {

class PayloadStore {
 public:
  static constexpr size_t kBlockBytes = 64u << 10;
  // Released blocks kept for reuse beyond the one being filled; more are freed.
  static constexpr size_t kSpareBlocks = 16;

  struct Block;
  // A chunk's header in its block; the bytes follow it.
  struct Chunk {
    Block* block;
    double time;
    uint32_t size;
    int32_t side;
    std::string_view Bytes() const {
      return {reinterpret_cast<const char*>(this + 1), size};
    }
  };

  PayloadStore();
  ~PayloadStore();
  PayloadStore(const PayloadStore&) = delete;
  PayloadStore& operator=(const PayloadStore&) = delete;

  // A copy of the bytes with the side and time they came with. A chunk of more than a quarter
  // of a block gets a block of its own, freed when it is released.
  Chunk* Add(std::string_view bytes, int32_t side, double time);
  // The chunk is no longer read; on any thread.
  static void Release(Chunk* chunk);

  // Blocks allocated and not freed (the one being filled, those holding chunks, the spares),
  // and blocks allocated so far.
  size_t Blocks() const;
  size_t Allocations() const;

 private:
  Block* NewBlock(size_t capacity);  // a spare one when it fits
  void Unref(Block* block);

  Block* m_current = nullptr;  // being filled by Add
  mutable std::mutex m_mutex;  // guards m_spare and m_blocks
  std::vector<Block*> m_spare;
  std::vector<std::unique_ptr<Block>> m_blocks;  // every block not freed; each knows its index
  size_t m_allocations = 0;
};

}  // namespace prtc::replay
