#pragma once
// The files that data connections are receiving, by file id. Several data connections may carry
// pieces of one file at once (a client that fetches one URL over parallel REST-ed transfers):
// the host is told of such a file once, with one start block, the content of every piece at
// its true offset, and one last block. An entry lives while a connection of its file does, so
// the table holds the files in transfer and nothing more.
//
// While a piece is its file's only range, its connection adds to it without the lock (OwnRange):
// a single range never joins up into the last block, so the add's outcome is known. Every locked
// operation that changes a file or reads its ranges first takes the claim back and folds
// what was added under it, so the rule that closes a file when its pieces join, the furthest
// offset at the last connection's end and every verdict see each range current; the owner's
// next lock-free add fails then and goes through AddRange, which grants the claim again while
// the piece is still the only range.
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/lock.h"

namespace prtc::ftp {

// Poll interval of a connection waiting for another connection's start block to be answered.
inline constexpr uint32_t kAnnouncementPollMs = 1;

class ReceivedFiles {
 public:
  // Where a file stands for the host.
  enum class State {
    kNew,        // not announced yet: the first connection with content sends the start block
    kAnnouncing, // a connection is sending the start block
    kAnnounced,  // the host knows the file; content goes in regular blocks
    kIgnored,    // the host asked not to analyse it
    kBlocked,    // the host blocked it: no piece of it reaches the client any more
    kClosed,     // its last block has been sent
  };

  // A connection starts carrying a piece of the file.
  void Join(uint32_t fileId);

  // The connection's view before it sends content: kNew makes it the one that announces the
  // file (the state becomes kAnnouncing, then Announced or SetState). `hostFileContext` gets the
  // host's value of the announced file.
  State Announce(uint32_t fileId, uint32_t* hostFileContext);
  void Announced(uint32_t fileId, uint32_t hostFileContext);
  // While another connection's start block is with the host (kAnnouncing), waits (polling) for
  // its answer, at most `timeoutMs`; returns the state then, with the host's value of the file.
  State AwaitAnnouncement(uint32_t fileId, uint32_t* hostFileContext, uint32_t timeoutMs);
  // kIgnored, kBlocked or kClosed; each ends the file's ranges.
  void SetState(uint32_t fileId, State state);
  State GetState(uint32_t fileId);

  // What becomes of a piece's next content.
  enum class Piece {
    kRegular,  // analysed in a regular block
    kLast,     // analysed in the last block: the file is whole with it
    kIgnored,  // the host ignores the file: delivered unanalysed
    kBlocked,  // the host blocked the file on another connection
    kClosed,   // the file's last block has been sent: not analysed
  };
  // A connection's claim on its piece's range, for adding to it without the lock.
  struct OwnRange {
    uint32_t fileId = 0;
    uint32_t pieceStart = 0;
    std::atomic<uint64_t>* room = nullptr;  // in the file's entry; null: no claim
  };
  // Records `length` content bytes of a piece that started at `pieceStart`. With `mayJoin`, the
  // piece is the file's last when the ranges, two or more, form one span without a gap and no
  // other connection of the file is still open; the file is closed then.
  //
  // `own`, from a connection joined to the file (the file's entry outlives the claim while it
  // stays joined): when the piece is then the file's only range, it gets the claim on it for
  // AddOwnRange, else it loses any it had.
  Piece AddRange(uint32_t fileId, uint32_t pieceStart, uint32_t length, bool mayJoin,
                 OwnRange* own = nullptr);

  // Adds `length` to the claimed range without the lock, with AddRange's outcome there
  // (kRegular: a single range never joins up); false when `own` has no claim on this piece or
  // it was taken back (then AddRange is the way).
  static bool AddOwnRange(OwnRange& own, uint32_t fileId, uint32_t pieceStart, uint32_t length) {
    if (own.room == nullptr || own.fileId != fileId || own.pieceStart != pieceStart) return false;
    uint64_t room = own.room->load(std::memory_order_relaxed);
    if ((room & kClaimTaken) != 0 || room < length) return false;
    return own.room->compare_exchange_strong(room, room - length, std::memory_order_acq_rel);
  }

  // A connection's part ends. When it was the file's last connection and the file was announced
  // but not closed, `closeFile` tells the caller to send the closing last block at `endOffset`
  // (the furthest offset received) with the host's value of the file.
  struct Leaving {
    bool closeFile = false;
    uint32_t endOffset = 0;
    uint32_t hostFileContext = 0;
  };
  Leaving Leave(uint32_t fileId);

  size_t FileCount();

 private:
  // A claim's word once the claim is taken back (or was never granted).
  static constexpr uint64_t kClaimTaken = uint64_t(1) << 63;
  struct File {
    // The claimed range's room left (it may grow by `claimGranted` before its length wraps);
    // what the claim took of it is folded into `ranges` and `endOffset` by every locked
    // operation on the file that reads or changes them.
    std::atomic<uint64_t> claimRoom{kClaimTaken};
    uint64_t claimGranted = 0;
    uint32_t claimStart = 0;
    int32_t connections = 0;
    State state = State::kNew;
    uint32_t hostFileContext = 0;
    uint64_t endOffset = 0;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // (piece start, length), by start
  };
  static bool JoinsUp(const std::vector<std::pair<uint32_t, uint32_t>>& ranges);
  // Under the lock: takes a claim on the file's range back, folding what was added under it.
  static void TakeClaimBack(File& file);

  // Taken alone: no other lock is taken under it, and the host is never called under it.
  platform::Lock m_lock{platform::LockRank::kAlone, "FTP received files"};
  std::unordered_map<uint32_t, File> m_files;
};

}  // namespace prtc::ftp
