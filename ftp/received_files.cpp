#include "ftp/received_files.h"

#include <algorithm>
#include <cstdint>

#include "platform/clock.h"

namespace prtc::ftp {

namespace {
// The ranges are kept in the order of their starts, so that joining them needs no sorted copy:
// the first range that does not start before `start`.
auto RangeAt(std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t start) {
  return std::lower_bound(ranges.begin(), ranges.end(), start,
                          [](const auto& r, uint32_t s) { return r.first < s; });
}
}  // namespace

void ReceivedFiles::Join(uint32_t fileId) {
  if (fileId == 0) return;
  platform::LockGuard guard(m_lock);
  File& file = m_files[fileId];
  TakeClaimBack(file);
  ++file.connections;
}

void ReceivedFiles::TakeClaimBack(File& file) {
  // Only a grant, under the lock, makes a claim: one taken back stays so until then.
  if ((file.claimRoom.load(std::memory_order_relaxed) & kClaimTaken) != 0) return;
  const uint64_t room = file.claimRoom.exchange(kClaimTaken, std::memory_order_acq_rel);
  if ((room & kClaimTaken) != 0) return;
  const uint64_t added = file.claimGranted - room;
  if (added == 0) return;
  const auto range = RangeAt(file.ranges, file.claimStart);
  // The claimed range is there while the claim is: only a locked operation removes ranges.
  if (range == file.ranges.end() || range->first != file.claimStart) return;
  range->second += uint32_t(added);
  file.endOffset = std::max(file.endOffset, uint64_t(range->first) + range->second);
}

ReceivedFiles::State ReceivedFiles::Announce(uint32_t fileId, uint32_t* hostFileContext) {
  platform::LockGuard guard(m_lock);
  const auto it = m_files.find(fileId);
  if (it == m_files.end()) return State::kNew;  // not joined (no id): announced on its own
  File& file = it->second;
  TakeClaimBack(file);
  if (hostFileContext != nullptr) *hostFileContext = file.hostFileContext;
  const State state = file.state;
  if (state == State::kNew) file.state = State::kAnnouncing;
  return state;
}

void ReceivedFiles::Announced(uint32_t fileId, uint32_t hostFileContext) {
  platform::LockGuard guard(m_lock);
  const auto it = m_files.find(fileId);
  if (it == m_files.end() || it->second.state != State::kAnnouncing) return;
  TakeClaimBack(it->second);
  it->second.state = State::kAnnounced;
  it->second.hostFileContext = hostFileContext;
}

ReceivedFiles::State ReceivedFiles::AwaitAnnouncement(uint32_t fileId, uint32_t* hostFileContext,
                                                      uint32_t timeoutMs) {
  const uint64_t start = platform::MonotonicMs();
  while (true) {
    {
      platform::LockGuard guard(m_lock);
      const auto it = m_files.find(fileId);
      if (it == m_files.end()) return State::kNew;
      if (it->second.state != State::kAnnouncing) {
        if (hostFileContext != nullptr) *hostFileContext = it->second.hostFileContext;
        return it->second.state;
      }
    }
    if (platform::MonotonicMs() - start >= timeoutMs) return State::kAnnouncing;
    platform::SleepMs(kAnnouncementPollMs);
  }
}

void ReceivedFiles::SetState(uint32_t fileId, State state) {
  platform::LockGuard guard(m_lock);
  const auto it = m_files.find(fileId);
  if (it == m_files.end()) return;
  TakeClaimBack(it->second);
  it->second.state = state;
  if (state == State::kIgnored || state == State::kBlocked || state == State::kClosed) {
    it->second.ranges = {};
  }
}

ReceivedFiles::State ReceivedFiles::GetState(uint32_t fileId) {
  platform::LockGuard guard(m_lock);
  const auto it = m_files.find(fileId);
  return it == m_files.end() ? State::kNew : it->second.state;
}

bool ReceivedFiles::JoinsUp(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  // One piece is ended by its connection, not by joining pieces.
  if (ranges.size() < 2) return false;
  uint64_t reach = uint64_t(ranges.front().first) + ranges.front().second;
  for (const auto& [start, length] : ranges) {
    if (start > reach) return false;
    reach = std::max(reach, uint64_t(start) + length);
  }
  return true;
}

ReceivedFiles::Piece ReceivedFiles::AddRange(uint32_t fileId, uint32_t pieceStart, uint32_t length,
                                             bool mayJoin, OwnRange* own) {
  if (own != nullptr) *own = OwnRange{};
  platform::LockGuard guard(m_lock);
  const auto it = m_files.find(fileId);
  if (it == m_files.end()) return Piece::kRegular;
  File& file = it->second;
  TakeClaimBack(file);
  switch (file.state) {
    case State::kIgnored: return Piece::kIgnored;
    case State::kBlocked: return Piece::kBlocked;
    case State::kClosed: return Piece::kClosed;
    default: break;
  }
  auto range = RangeAt(file.ranges, pieceStart);
  if (range == file.ranges.end() || range->first != pieceStart) {
    range = file.ranges.emplace(range, pieceStart, length);
  } else {
    range->second += length;
  }
  file.endOffset = std::max(file.endOffset, uint64_t(range->first) + range->second);
  if (mayJoin && file.connections <= 1 && JoinsUp(file.ranges)) {
    file.state = State::kClosed;
    file.ranges = {};
    return Piece::kLast;
  }
  if (own != nullptr && file.ranges.size() == 1) {
    // The piece is the file's only range: its next adds may go without the lock.
    file.claimStart = pieceStart;
    file.claimGranted = UINT32_MAX - range->second;
    file.claimRoom.store(file.claimGranted, std::memory_order_release);
    *own = OwnRange{fileId, pieceStart, &file.claimRoom};
  }
  return Piece::kRegular;
}

ReceivedFiles::Leaving ReceivedFiles::Leave(uint32_t fileId) {
  Leaving leaving;
  platform::LockGuard guard(m_lock);
  const auto it = m_files.find(fileId);
  if (it == m_files.end()) return leaving;
  File& file = it->second;
  TakeClaimBack(file);
  if (--file.connections > 0) return leaving;
  leaving.closeFile = file.state == State::kAnnounced;
  leaving.endOffset = uint32_t(file.endOffset);
  leaving.hostFileContext = file.hostFileContext;
  m_files.erase(it);
  return leaving;
}

size_t ReceivedFiles::FileCount() {
  platform::LockGuard guard(m_lock);
  return m_files.size();
}

}  // namespace prtc::ftp
