#include "tcp_reassembly.h"

#include "packet_decoder.h"

namespace prtc::replay {
namespace {

// a is after b (modulo 2^32), as the reader's hole handling counts.
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

int SeqCompare(uint32_t a, uint32_t b) {
  constexpr uint32_t kHalf = 1u << 31;
  if (a == b) return 0;
  if (a < b) return b - a < kHalf ? -1 : 1;
  return a - b > kHalf ? -1 : 1;
}

bool TcpDirection::UpdateState(uint16_t flags, uint32_t seq) {
  if ((flags & tcp_flags::kFin) != 0) {
    m_state = State::kFinSent;
  } else if ((flags & tcp_flags::kRst) != 0) {
    m_state = State::kRstSent;
  } else if (m_state == State::kSynSent && (flags & tcp_flags::kAck) != 0) {
    m_state = State::kEstablished;
  } else if (m_state == State::kUnknown && (flags & tcp_flags::kSyn) != 0) {
    m_next = seq + 1;  // the SYN counts one
    m_state = State::kSynSent;
    return true;
  }
  return false;
}

TcpDirection::Received TcpDirection::Receive(uint32_t seq, const uint8_t* data, uint32_t size) {
  Received received;
  const uint32_t end = seq + size;
  received.outOfOrder = SeqCompare(end, m_next) < 0 || SeqCompare(seq, m_next) > 0;
  if (SeqCompare(end, m_next) < 0) return received;  // seen already
  uint32_t skip = 0;
  if (SeqCompare(seq, m_next) < 0) {  // starts with bytes seen already
    skip = m_next - seq;
    seq = m_next;
  }
  if (m_held.empty() && seq == m_next) {
    received.bytes = std::string_view(reinterpret_cast<const char*>(data) + skip, size - skip);
    m_next += size - skip;
    received.added = true;
    return received;
  }
  Store(seq, std::string(reinterpret_cast<const char*>(data) + skip, size - skip));
  m_taken.clear();
  // Takes every held segment that now starts at or before the next expected byte, in order.
  auto it = m_held.find(m_next);
  while (it != m_held.end() && SeqCompare(it->first, m_next) <= 0) {
    if (SeqCompare(it->first, m_next) < 0) {
      const uint32_t segmentEnd = it->first + static_cast<uint32_t>(it->second.size());
      if (SeqCompare(segmentEnd, m_next) > 0) {  // the part after what was taken stays
        m_heldBytes -= it->second.size();
        std::string rest = it->second.substr(m_next - it->first);
        it->second.clear();
        Store(m_next, std::move(rest));
      }
      it = Erase(it);
    } else {
      m_taken.append(it->second);
      m_next += static_cast<uint32_t>(it->second.size());
      it = Erase(it);
      received.added = true;
    }
  }
  received.bytes = m_taken;
  return received;
}

void TcpDirection::Store(uint32_t seq, std::string bytes) {
  auto it = m_held.find(seq);
  if (it == m_held.end()) {
    m_heldBytes += bytes.size();
    m_held.emplace(seq, std::move(bytes));
  } else if (it->second.size() < bytes.size()) {
    m_heldBytes += bytes.size() - it->second.size();
    it->second = std::move(bytes);
  }
}

TcpDirection::Held::iterator TcpDirection::Erase(Held::iterator it) {
  auto next = std::next(it);
  m_heldBytes -= it->second.size();
  m_held.erase(it);
  // Numbers wrap: the lowest key may follow the highest.
  return next == m_held.end() ? m_held.begin() : next;
}

void TcpDirection::Advance(uint32_t seq) {
  if (SeqCompare(seq, m_next) <= 0) return;
  for (auto it = m_held.begin(); it != m_held.end();) {
    if (SeqCompare(it->first, seq) < 0) {
      m_heldBytes -= it->second.size();
      it = m_held.erase(it);
    } else {
      ++it;
    }
  }
  m_next = seq;
}

uint32_t TcpDirection::HoleEnd() const {
  const uint32_t expected = m_next;
  uint32_t next = m_held.begin()->first;
  for (const auto& [seq, bytes] : m_held) {
    if (After(seq, expected) && (!After(next, expected) || After(next, seq))) next = seq;
  }
  return next;
}

std::string TcpDirection::SkipHole(uint32_t* missing) {
  const uint32_t next = HoleEnd();
  *missing = next - m_next;
  // What is held from the hole's end on, as far as it runs without another hole; then the
  // direction goes on behind it (the segments taken are dropped).
  std::string run;
  uint32_t cursor = next;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [seq, bytes] : m_held) {
      const int32_t before = static_cast<int32_t>(cursor - seq);  // bytes of it already taken
      if (before < 0 || static_cast<size_t>(before) >= bytes.size()) continue;
      run.append(bytes, static_cast<size_t>(before), std::string::npos);
      cursor += static_cast<uint32_t>(bytes.size() - before);
      grew = true;
    }
  }
  Advance(cursor);
  return run;
}

}  // namespace prtc::replay
