#pragma once
// The arrays of SAnalyzeBlock3 for the texts of one unit, kept from unit to unit: the text
// buffers (AllocateArray arrays, as the host may replace them through ReallocateBuffer), the
// field names and the three settings per field. A unit whose texts fit into the buffers of the
// unit before costs no allocation.
//
// Usage: Prepare(n); for each field i: Text(i, bound) gives room for `bound` bytes and a
// terminator, Finish(i, size) terminates it; after each host call Returned(first, end, count)
// with the ReallocationCount() taken before the call; finally Settle(). Buffers the host
// replaced, that grew beyond kKeptTextBytes or beyond kKeptTextTotal together are released by
// Settle (and by the destructor).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/allocator.h"

namespace prtc {

// Largest text buffer kept for the next unit: a peer's long texts are not held beyond their unit.
inline constexpr size_t kKeptTextBytes = 4096;
// Most bytes of text buffers kept for the next unit, all fields together (the buffers of the
// last fields go first).
inline constexpr size_t kKeptTextTotal = 64 * 1024;
// Most fields a unit may have for its buffers to be kept (a larger unit keeps none).
inline constexpr size_t kKeptTexts = 256;

class HostTexts {
 public:
  HostTexts() = default;
  ~HostTexts();
  HostTexts(const HostTexts&) = delete;
  HostTexts& operator=(const HostTexts&) = delete;

  // Sizes the arrays for `count` fields (each text null until Text gives it a buffer).
  void Prepare(size_t count) {
    if (m_unsettled) Settle();
    if (m_texts.size() < count) Grow(count);
  }
  // A buffer for text `index` with room for `bound` bytes and the terminator (throws
  // std::bad_alloc when none can be had).
  uint8_t* Text(size_t index, size_t bound) {
    m_unsettled = true;
    if (index >= m_touched) m_touched = index + 1;
    // The usual text fits into the buffer its field had in the unit before.
    if (m_lent[index] != nullptr && m_sizes[index] > bound) return m_lent[index];
    return NewText(index, bound);
  }
  // Ends text `index` after `size` bytes (at most the bound given to Text).
  void Finish(size_t index, size_t size) { m_texts[index][size] = 0; }
  // After the host saw fields [first, end): a text it replaced is the host's buffer, released by
  // Settle; when any ReallocateBuffer ran since `countBefore`, no buffer's size is known.
  void Returned(size_t first, size_t end, uint32_t countBefore) {
    // The usual host neither replaced nor reallocated a text.
    if (ReallocationCount() == countBefore) {
      size_t i = first;
      while (i < end && m_texts[i] == m_lent[i]) ++i;
      if (i == end) return;
    }
    Replaced(first, end, countBefore);
  }
  // Releases what is not kept for the next unit.
  void Settle() noexcept {
    if (m_texts.size() > kKeptTexts || m_release) {
      SettleUsed();
    } else {
      // Every buffer given out is kept as it is.
      m_unsettled = false;
      m_touched = 0;
    }
  }

  uint8_t** Texts() { return m_texts.data(); }
  const char** Names() { return m_names.data(); }
  uint32_t* ContentTypes() { return m_contentTypes.data(); }
  uint32_t* MessageFormats() { return m_messageFormats.data(); }
  uint16_t* Charsets() { return m_charsets.data(); }

 private:
  // Text with a new buffer of room for `bound` bytes and the terminator.
  uint8_t* NewText(size_t index, size_t bound);
  // Sizes the arrays for `count` fields.
  void Grow(size_t count);
  void SettleUsed() noexcept;
  // Returned when the host replaced a text or reallocated a buffer.
  void Replaced(size_t first, size_t end, uint32_t countBefore);

  // Per field: the array handed to the host (the host may write another into it), and the
  // buffer the library owns there with its size (0: unknown, not reused).
  std::vector<uint8_t*> m_texts;
  std::vector<uint8_t*> m_lent;
  std::vector<size_t> m_sizes;
  std::vector<const char*> m_names;
  std::vector<uint32_t> m_contentTypes;
  std::vector<uint32_t> m_messageFormats;
  std::vector<uint16_t> m_charsets;
  bool m_unsettled = false;  // Text ran since the last Settle
  bool m_release = false;    // an entry holds a buffer that Settle releases
  size_t m_keptBytes = 0;    // the sizes of the buffers the library owns (m_sizes summed)
  size_t m_touched = 0;      // entries Text gave out since the last Settle (the others are settled)
};

}  // namespace prtc
