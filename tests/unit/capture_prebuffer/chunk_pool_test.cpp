#include "capture/chunk_pool.h"

#include <gtest/gtest.h>

namespace tirsano::capture {
namespace {

using common::PcmChunk;

TEST(ChunkPool, ReusesAChunkOnceNobodyElseHoldsIt) {
  ChunkPool pool(8, 4);
  auto first = pool.take();
  ASSERT_EQ(first->size(), 8u);
  const PcmChunk* bytes = first.get();
  std::shared_ptr<const PcmChunk> sender = first;  // a sender still sending it
  pool.give_back(std::move(first));
  auto second = pool.take();
  EXPECT_NE(second.get(), bytes) << "a chunk still held was written again";
  sender.reset();
  auto third = pool.take();
  EXPECT_EQ(third.get(), bytes);
  EXPECT_EQ(third->size(), 8u);
}

TEST(ChunkPool, AHeldChunkDoesNotHoldUpTheOthers) {
  ChunkPool pool(8, 4);
  auto held = pool.take();
  auto free = pool.take();
  const PcmChunk* free_bytes = free.get();
  std::shared_ptr<const PcmChunk> resend = held;
  pool.give_back(std::move(held));
  pool.give_back(std::move(free));
  EXPECT_EQ(pool.take().get(), free_bytes);
}

TEST(ChunkPool, KeepsNoMoreThanItsBoundAndNothingTooSmall) {
  ChunkPool pool(64, 1);
  pool.give_back(std::make_shared<const PcmChunk>("ab"));  // a buffer too small for a chunk
  auto a = pool.take();
  auto b = pool.take();
  const PcmChunk* a_bytes = a.get();
  pool.give_back(std::move(a));
  pool.give_back(std::move(b));  // past the bound: freed
  EXPECT_EQ(pool.take().get(), a_bytes);
  EXPECT_EQ(pool.take()->size(), 64u);
}

TEST(ChunkPool, ChunksPastItsArenaAndChunksOutlivingItKeepTheirBytes) {
  std::vector<std::shared_ptr<PcmChunk>> held;  // a resend holding chunks past the store's bound
  {
    ChunkPool pool(100, 4);
    for (int i = 0; i < 40; ++i) {
      auto chunk = pool.take();
      ASSERT_EQ(chunk->size(), 100u);
      chunk->assign(100, static_cast<char>('a' + i % 26));
      held.push_back(std::move(chunk));
    }
  }
  for (std::size_t i = 0; i < held.size(); ++i)
    EXPECT_EQ(*held[i], PcmChunk(100, static_cast<char>('a' + i % 26))) << "chunk " << i;
}

}  // namespace
}  // namespace tirsano::capture
