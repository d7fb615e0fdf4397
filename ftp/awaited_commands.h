#pragma once
// The commands a control connection sent to the server whose final replies have not come,
// oldest first. A client may pipeline commands; the server answers them in order, each with
// one final reply (1xx replies are preliminary and leave the command awaited).
// Bounded: a client further ahead than kCapacity commands loses its oldest entry, whose reply
// is then taken for the next one's until the client waits for a reply (the queue runs empty
// early, and a reply that finds it empty settles nothing). The entries are kept in a fixed ring
// so that their texts keep their storage from one command to the next.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace prtc::ftp {

// The command whose reply is awaited.
enum class PendingCommand { kNone, kPwd, kType, kStru, kMode, kRest, kPasv, kEpsv, kCwd, kRein, kRetr };

class AwaitedCommands {
 public:
  static constexpr size_t kCapacity = 16;

  struct Entry {
    PendingCommand command = PendingCommand::kNone;
    int32_t value = 0;
    std::string text;                   // read for kCwd only: the path it walks (at most a line)
    const uint16_t* replies = nullptr;  // null: no known command; its reply settles nothing
  };

  bool Empty() const { return m_count == 0; }
  size_t Size() const { return m_count; }
  const Entry& Front() const { return m_entries[m_head]; }
  // A new entry at the back (the oldest goes when the queue is full), for the caller to fill.
  Entry& Push() {
    if (m_count == kCapacity) PopFront();
    return m_entries[(m_head + m_count++) % kCapacity];
  }
  void PopFront() {
    if (m_count == 0) return;
    m_head = (m_head + 1) % kCapacity;
    --m_count;
  }
  // Drops the `n` newest entries (all when there are fewer).
  void PopBack(size_t n = 1) { m_count -= n < m_count ? n : m_count; }
  void Clear() { m_count = 0; }

 private:
  std::array<Entry, kCapacity> m_entries;
  size_t m_head = 0;
  size_t m_count = 0;
};

}  // namespace prtc::ftp
