#include "payload_store.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace prtc::replay {

namespace {

constexpr size_t kAlign = alignof(PayloadStore::Chunk);

size_t Aligned(size_t size) { return (size + kAlign - 1) / kAlign * kAlign; }

}  // namespace

struct PayloadStore::Block {
  // The chunks not yet released, and one more while the block is being filled.
  std::atomic<uint32_t> refs{0};
  size_t capacity = 0;
  size_t used = 0;
  size_t index = 0;  // in m_blocks
  PayloadStore* store = nullptr;
  std::unique_ptr<unsigned char[]> bytes;  // operator new[]: aligned for a Chunk
};

PayloadStore::PayloadStore() = default;
PayloadStore::~PayloadStore() = default;

PayloadStore::Block* PayloadStore::NewBlock(size_t capacity) {
  std::lock_guard lock(m_mutex);
  if (capacity == kBlockBytes && !m_spare.empty()) {
    Block* block = m_spare.back();
    m_spare.pop_back();
    return block;
  }
  ++m_allocations;
  auto block = std::make_unique<Block>();
  block->capacity = capacity;
  block->store = this;
  block->bytes = std::make_unique_for_overwrite<unsigned char[]>(capacity);
  block->index = m_blocks.size();
  m_blocks.push_back(std::move(block));
  return m_blocks.back().get();
}

PayloadStore::Chunk* PayloadStore::Add(std::string_view bytes, int32_t side, double time) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("payload chunk");
  const size_t need = sizeof(Chunk) + Aligned(bytes.size());
  Block* block = nullptr;
  if (need > kBlockBytes / 4) {
    block = NewBlock(need);
    block->used = 0;
    block->refs.store(1, std::memory_order_relaxed);
  } else {
    if (m_current != nullptr && m_current->capacity - m_current->used < need) {
      Block* full = std::exchange(m_current, nullptr);
      Unref(full);  // the filling reference
    }
    if (m_current == nullptr) {
      m_current = NewBlock(kBlockBytes);
      m_current->used = 0;
      m_current->refs.store(1, std::memory_order_relaxed);
    }
    block = m_current;
    block->refs.fetch_add(1, std::memory_order_relaxed);
  }
  auto* chunk = reinterpret_cast<Chunk*>(block->bytes.get() + block->used);
  chunk->block = block;
  chunk->time = time;
  chunk->size = static_cast<uint32_t>(bytes.size());
  chunk->side = side;
  if (!bytes.empty()) std::memcpy(chunk + 1, bytes.data(), bytes.size());
  block->used += need;
  return chunk;
}

void PayloadStore::Release(Chunk* chunk) {
  if (chunk != nullptr) chunk->block->store->Unref(chunk->block);
}

void PayloadStore::Unref(Block* block) {
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard lock(m_mutex);
  if (block->capacity == kBlockBytes && m_spare.size() < kSpareBlocks) {
    m_spare.push_back(block);
    return;
  }
  const size_t index = block->index;
  std::swap(m_blocks[index], m_blocks.back());
  m_blocks[index]->index = index;
  m_blocks.pop_back();
}

size_t PayloadStore::Blocks() const {
  std::lock_guard lock(m_mutex);
  return m_blocks.size();
}

size_t PayloadStore::Allocations() const {
  std::lock_guard lock(m_mutex);
  return m_allocations;
}

}  // namespace prtc::replay
