// The table of files in transfer: one announcement per file, the last block when the pieces
// join up or the file's last connection ends, no entry left behind, and a piece's range added
// without the lock while it is the file's only one.
#include "ftp/received_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace prtc::ftp {
namespace {

using Piece = ReceivedFiles::Piece;
using State = ReceivedFiles::State;

TEST(ReceivedFiles, OneConnectionAnnouncesAndTheOthersFollow) {
  ReceivedFiles files;
  files.Join(7);
  files.Join(7);
  uint32_t context = 1;
  EXPECT_EQ(files.Announce(7, &context), State::kNew);
  EXPECT_EQ(files.Announce(7, &context), State::kAnnouncing);
  files.Announced(7, 0xBEEF);
  EXPECT_EQ(files.Announce(7, &context), State::kAnnounced);
  EXPECT_EQ(context, 0xBEEFu);
  // A file without an entry (no id) is announced by its connection alone.
  EXPECT_EQ(files.Announce(9, nullptr), State::kNew);
  EXPECT_EQ(files.FileCount(), 1u);
}

TEST(ReceivedFiles, PiecesJoinUpIntoTheLastBlockOnlyWithoutGapsAndOtherConnections) {
  ReceivedFiles files;
  files.Join(5);
  files.Join(5);
  files.Announce(5, nullptr);
  files.Announced(5, 0);
  EXPECT_EQ(files.AddRange(5, 0, 100, true), Piece::kRegular);  // a single range never joins up
  EXPECT_EQ(files.AddRange(5, 0, 50, true), Piece::kRegular);   // same piece: 0..150
  EXPECT_EQ(files.AddRange(5, 200, 100, true), Piece::kRegular);  // gap 150..200
  EXPECT_EQ(files.AddRange(5, 150, 60, true), Piece::kRegular);   // joined, but two connections
  EXPECT_EQ(files.Leave(5).closeFile, false);
  EXPECT_EQ(files.AddRange(5, 150, 1, false), Piece::kRegular);   // not a joining mode
  EXPECT_EQ(files.AddRange(5, 150, 1, true), Piece::kLast);
  EXPECT_EQ(files.GetState(5), State::kClosed);
  EXPECT_EQ(files.AddRange(5, 300, 10, true), Piece::kClosed);
  EXPECT_EQ(files.Leave(5).closeFile, false);  // closed by its last block
  EXPECT_EQ(files.FileCount(), 0u);
}

// The last connection of a file closes it when it was announced and nothing ended it; the
// entry goes with the last connection whatever the file's state.
TEST(ReceivedFiles, LastConnectionClosesAnAnnouncedFileAtTheFurthestOffset) {
  const struct {
    State state;
    bool closes;
  } cases[] = {{State::kNew, false},     {State::kAnnounced, true}, {State::kIgnored, false},
               {State::kBlocked, false}, {State::kClosed, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.state));
    ReceivedFiles files;
    files.Join(3);
    files.Join(3);
    if (c.state != State::kNew) {
      files.Announce(3, nullptr);
      files.Announced(3, 42);
    }
    files.AddRange(3, 1000, 500, true);
    files.AddRange(3, 0, 200, true);
    if (c.state != State::kNew && c.state != State::kAnnounced) files.SetState(3, c.state);
    EXPECT_FALSE(files.Leave(3).closeFile);
    const ReceivedFiles::Leaving last = files.Leave(3);
    EXPECT_EQ(last.closeFile, c.closes);
    if (c.closes) {
      EXPECT_EQ(last.endOffset, 1500u);
      EXPECT_EQ(last.hostFileContext, 42u);
    }
    EXPECT_EQ(files.FileCount(), 0u);
  }
}

TEST(ReceivedFiles, AVerdictOnOnePieceReachesTheOthers) {
  ReceivedFiles files;
  files.Join(4);
  files.SetState(4, State::kBlocked);
  EXPECT_EQ(files.AddRange(4, 0, 10, true), Piece::kBlocked);
  EXPECT_EQ(files.Announce(4, nullptr), State::kBlocked);
  files.SetState(4, State::kIgnored);
  EXPECT_EQ(files.AddRange(4, 0, 10, true), Piece::kIgnored);
}

// What a claim added without the lock is in the range for every locked reader after it.
TEST(ReceivedFiles, AClaimedRangeIsCurrentForEveryoneWhoReadsTheRanges) {
  // A second connection's piece joins up with the first's only if the first's lock-free part
  // counts: the first piece reaches 200 only with it.
  {
    ReceivedFiles files;
    ReceivedFiles::OwnRange own;
    files.Join(5);
    ASSERT_EQ(files.AddRange(5, 0, 100, true, &own), Piece::kRegular);
    EXPECT_TRUE(ReceivedFiles::AddOwnRange(own, 5, 0, 60));
    EXPECT_TRUE(ReceivedFiles::AddOwnRange(own, 5, 0, 40));
    files.Join(5);  // takes the claim back
    EXPECT_FALSE(ReceivedFiles::AddOwnRange(own, 5, 0, 1));
    EXPECT_EQ(files.AddRange(5, 200, 10, true), Piece::kRegular);
    EXPECT_FALSE(files.Leave(5).closeFile);
    EXPECT_EQ(files.AddRange(5, 200, 10, true), Piece::kLast);
  }
  // The last connection's end closes the file at the furthest offset, lock-free part included.
  {
    ReceivedFiles files;
    ReceivedFiles::OwnRange own;
    files.Join(3);
    files.Announce(3, nullptr);
    files.Announced(3, 42);
    ASSERT_EQ(files.AddRange(3, 1000, 500, true, &own), Piece::kRegular);
    EXPECT_TRUE(ReceivedFiles::AddOwnRange(own, 3, 1000, 250));
    const ReceivedFiles::Leaving last = files.Leave(3);
    EXPECT_TRUE(last.closeFile);
    EXPECT_EQ(last.endOffset, 1750u);
  }
}

TEST(ReceivedFiles, AClaimHoldsOnlyWhileItsPieceIsTheOnlyRangeAndNothingChanged) {
  ReceivedFiles files;
  ReceivedFiles::OwnRange own;
  files.Join(4);
  ASSERT_EQ(files.AddRange(4, 0, 10, true, &own), Piece::kRegular);
  EXPECT_FALSE(ReceivedFiles::AddOwnRange(own, 5, 0, 1));   // another file
  EXPECT_FALSE(ReceivedFiles::AddOwnRange(own, 4, 10, 1));  // another piece
  // A verdict takes it back, and the locked way reports it.
  files.SetState(4, State::kBlocked);
  EXPECT_FALSE(ReceivedFiles::AddOwnRange(own, 4, 0, 1));
  EXPECT_EQ(files.AddRange(4, 0, 10, true, &own), Piece::kBlocked);
  EXPECT_FALSE(ReceivedFiles::AddOwnRange(own, 4, 0, 1));

  // Beside a second range there is no claim (the pieces may join up with any add).
  ReceivedFiles two;
  two.Join(6);
  two.AddRange(6, 500, 10, true);
  EXPECT_EQ(two.AddRange(6, 0, 10, true, &own), Piece::kRegular);
  EXPECT_FALSE(ReceivedFiles::AddOwnRange(own, 6, 0, 1));

  // A claim stops where the range's length would wrap.
  ReceivedFiles large;
  large.Join(7);
  ASSERT_EQ(large.AddRange(7, 0, UINT32_MAX - 10, true, &own), Piece::kRegular);
  EXPECT_FALSE(ReceivedFiles::AddOwnRange(own, 7, 0, 11));
  EXPECT_TRUE(ReceivedFiles::AddOwnRange(own, 7, 0, 10));
  EXPECT_FALSE(ReceivedFiles::AddOwnRange(own, 7, 0, 1));
}

// A claim taken back while its owner adds loses no byte: the owner adds lock-free when it can
// and through AddRange when not, while another connection keeps joining and leaving.
TEST(ReceivedFiles, NoByteIsLostWhenAClaimIsTakenBackWhileItsOwnerAdds) {
  ReceivedFiles files;
  files.Join(8);
  files.Announce(8, nullptr);
  files.Announced(8, 1);
  constexpr uint32_t kAdds = 20000;
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done.load()) {
      files.Join(8);
      files.Leave(8);
    }
  });
  ReceivedFiles::OwnRange own;
  uint32_t lockFree = 0;
  for (uint32_t i = 0; i < kAdds; ++i) {
    if (ReceivedFiles::AddOwnRange(own, 8, 0, 3)) {
      ++lockFree;
    } else {
      EXPECT_EQ(files.AddRange(8, 0, 3, true, &own), Piece::kRegular);
    }
  }
  done = true;
  other.join();
  EXPECT_GT(lockFree, 0u);
  const ReceivedFiles::Leaving last = files.Leave(8);
  EXPECT_TRUE(last.closeFile);
  EXPECT_EQ(last.endOffset, 3 * kAdds);
}

}  // namespace
}  // namespace prtc::ftp
