#include "im/host_texts.h"

#include <algorithm>

#include "frame/allocator.h"

namespace prtc {
namespace {

// Buffer sizes grow in steps, so that texts of similar lengths share one buffer.
constexpr size_t kTextStep = 64;

}  // namespace

HostTexts::~HostTexts() {
  Settle();
  for (uint8_t* text : m_lent) ReleaseArray(text);
}

void HostTexts::Grow(size_t count) {
  // Room first, so that a failure leaves every array as long as the others.
  m_texts.reserve(count);
  m_lent.reserve(count);
  m_sizes.reserve(count);
  m_names.reserve(count);
  m_contentTypes.reserve(count);
  m_messageFormats.reserve(count);
  m_charsets.reserve(count);
  m_texts.resize(count, nullptr);
  m_lent.resize(count, nullptr);
  m_sizes.resize(count, 0);
  m_names.resize(count, nullptr);
  m_contentTypes.resize(count, 0);
  m_messageFormats.resize(count, 0);
  m_charsets.resize(count, 0);
}

uint8_t* HostTexts::NewText(size_t index, size_t bound) {
  const size_t needed = bound + 1;
  const size_t size = (needed + kTextStep - 1) / kTextStep * kTextStep;
  uint8_t* const buffer = AllocateArray(size);
  ReleaseArray(m_lent[index] != nullptr ? m_lent[index] : m_texts[index]);
  m_texts[index] = m_lent[index] = buffer;
  m_keptBytes += size - m_sizes[index];
  m_sizes[index] = size;
  if (size > kKeptTextBytes || m_keptBytes > kKeptTextTotal) m_release = true;
  return buffer;
}

void HostTexts::Replaced(size_t first, size_t end, uint32_t countBefore) {
  const bool reallocated = ReallocationCount() != countBefore;
  for (size_t i = first; i < end; ++i) {
    if (!reallocated && m_texts[i] == m_lent[i]) continue;
    // The host released the library's buffer or may have: what the entry holds now is only
    // known to be an array to release.
    m_lent[i] = nullptr;
    m_keptBytes -= m_sizes[i];
    m_sizes[i] = 0;
    m_release = true;
  }
}

void HostTexts::SettleUsed() noexcept {
  m_unsettled = false;
  m_release = false;
  // After a unit of many fields nothing is kept, not even the arrays.
  const bool keep = m_texts.size() <= kKeptTexts;
  // An entry not given out since the last Settle holds its kept buffer or nothing.
  const size_t settle = keep ? std::min(m_touched, m_texts.size()) : m_texts.size();
  m_touched = 0;
  for (size_t i = 0; i < settle; ++i) {
    if (m_lent[i] == nullptr) {
      ReleaseArray(m_texts[i]);
    } else if (m_sizes[i] > kKeptTextBytes || !keep) {
      ReleaseArray(m_lent[i]);
    } else {
      continue;
    }
    m_texts[i] = m_lent[i] = nullptr;
    m_keptBytes -= m_sizes[i];
    m_sizes[i] = 0;
  }
  // Beyond the total, the buffers of the last fields go (an entry beyond those given out holds
  // its kept buffer or nothing).
  for (size_t i = m_texts.size(); i-- > 0 && m_keptBytes > kKeptTextTotal;) {
    if (m_lent[i] == nullptr) continue;
    ReleaseArray(m_lent[i]);
    m_texts[i] = m_lent[i] = nullptr;
    m_keptBytes -= m_sizes[i];
    m_sizes[i] = 0;
  }
  if (!keep) {
    std::vector<uint8_t*>().swap(m_texts);
    std::vector<uint8_t*>().swap(m_lent);
    std::vector<size_t>().swap(m_sizes);
    std::vector<const char*>().swap(m_names);
    std::vector<uint32_t>().swap(m_contentTypes);
    std::vector<uint32_t>().swap(m_messageFormats);
    std::vector<uint16_t>().swap(m_charsets);
  }
}

}  // namespace prtc
