// The payload store: chunks keep their bytes, side and time until released, from any thread; a
// block is used again once all its chunks are released, so a long replay needs a few blocks.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "payload_store.h"

namespace prtc::replay::test {
namespace {

std::string Piece(size_t size, size_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (seed + i) % 26);
  return bytes;
}

TEST(PayloadStore, ChunksOfEverySizeKeepTheirBytesUntilReleased) {
  PayloadStore store;
  // Sizes around the alignment, up to past the limit of a shared block.
  const std::vector<size_t> sizes = {0, 1, 7, 8, 9, 1460, PayloadStore::kBlockBytes / 4,
                                     PayloadStore::kBlockBytes / 4 + 1, PayloadStore::kBlockBytes,
                                     3 * PayloadStore::kBlockBytes};
  std::vector<PayloadStore::Chunk*> chunks;
  for (int round = 0; round < 20; ++round) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      chunks.push_back(store.Add(Piece(sizes[i], i), static_cast<int32_t>(i % 2 + 1), round + 0.5));
    }
  }
  for (size_t n = 0; n < chunks.size(); ++n) {
    const size_t i = n % sizes.size();
    ASSERT_EQ(chunks[n]->Bytes(), Piece(sizes[i], i)) << "chunk " << n;
    EXPECT_EQ(chunks[n]->side, static_cast<int32_t>(i % 2 + 1));
    EXPECT_EQ(chunks[n]->time, static_cast<double>(n / sizes.size()) + 0.5);
  }
  for (PayloadStore::Chunk* chunk : chunks) PayloadStore::Release(chunk);
  // The large chunks' own blocks are gone; the shared ones are spares (or being filled).
  EXPECT_LE(store.Blocks(), PayloadStore::kSpareBlocks + 1);
}

TEST(PayloadStore, BlocksReleasedOnAnotherThreadAreUsedAgain) {
  PayloadStore store;
  std::vector<PayloadStore::Chunk*> batch;
  for (int round = 0; round < 50; ++round) {
    // About four blocks' worth per round, released by another thread while the next is added.
    for (int i = 0; i < 200; ++i) batch.push_back(store.Add(Piece(1300, i), 1, 0));
    std::thread releaser([chunks = std::move(batch)] {
      for (PayloadStore::Chunk* chunk : chunks) PayloadStore::Release(chunk);
    });
    batch.clear();
    for (int i = 0; i < 200; ++i) batch.push_back(store.Add(Piece(1300, i + 1), 2, 0));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(batch[i]->Bytes(), Piece(1300, i + 1));
    releaser.join();
    for (PayloadStore::Chunk* chunk : batch) PayloadStore::Release(chunk);
    batch.clear();
  }
  // 50 rounds of 8 blocks, held by at most two rounds at a time.
  EXPECT_LE(store.Allocations(), 12u);
  EXPECT_LE(store.Blocks(), PayloadStore::kSpareBlocks + 1);
}

}  // namespace
}  // namespace prtc::replay::test
