#include "jabber/xml_arena.h"

#include <algorithm>
#include <cstring>

namespace prtc::jabber {

namespace {

constexpr size_t kFirstBlock = 4096;

}  // namespace

void* XmlArena::AllocateInNextBlock(size_t size, size_t align) {
  while (m_current < m_blocks.size()) {
    ++m_current;
    m_used = 0;
    if (void* place = TakeFromCurrent(size, align)) return place;
  }
  const size_t previous = m_blocks.empty() ? kFirstBlock / 2 : m_blocks.back().size;
  const size_t blockSize = std::max(previous * 2, size + align);
  Block& block = m_blocks.emplace_back();
  block.bytes = std::make_unique_for_overwrite<std::byte[]>(blockSize);
  block.size = blockSize;
  m_total += blockSize;
  m_current = m_blocks.size() - 1;
  // A block starts at the allocator's fundamental alignment, enough for every object here.
  m_used = size;
  return block.bytes.get();
}

std::string_view XmlArena::Copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* copy = static_cast<char*>(Allocate(bytes.size(), 1));
  std::memcpy(copy, bytes.data(), bytes.size());
  return std::string_view(copy, bytes.size());
}

void XmlArena::Clear() {
  m_current = 0;
  m_used = 0;
  // Blocks within what may be kept (the usual single block) stay as they are.
  if (m_total <= kXmlArenaKept) return;
  size_t kept = 0;
  size_t keep = 0;
  while (keep < m_blocks.size() && kept + m_blocks[keep].size <= kXmlArenaKept) {
    kept += m_blocks[keep].size;
    ++keep;
  }
  m_blocks.resize(keep);
  m_total = kept;
}

}  // namespace prtc::jabber
