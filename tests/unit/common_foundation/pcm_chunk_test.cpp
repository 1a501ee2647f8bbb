#include "common/pcm_chunk.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>

namespace tirsano::common {
namespace {

TEST(ChunkArena, HandsOutEachSlotOnceUntilGivenBack) {
  ChunkArena arena(100, 3);
  std::set<char*> slots;
  for (int i = 0; i < 3; ++i) {
    auto* p = static_cast<char*>(arena.take(100));
    ASSERT_NE(p, nullptr);
    std::memset(p, 'a' + i, 100);
    slots.insert(p);
  }
  ASSERT_EQ(slots.size(), 3u);
  for (char* p : slots)
    for (char* q : slots) EXPECT_TRUE(p == q || p + 100 <= q || q + 100 <= p) << "slots overlap";
  EXPECT_EQ(arena.take(1), nullptr) << "every slot is out";

  char* back = *slots.begin();
  EXPECT_TRUE(arena.give_back(back));
  EXPECT_EQ(arena.take(100), back);

  int outside = 0;
  EXPECT_FALSE(arena.give_back(&outside));
}

TEST(ChunkArena, RefusesWhatASlotCannotHold) {
  ChunkArena arena(100, 2);
  EXPECT_EQ(arena.take(4096), nullptr);
  EXPECT_NE(arena.take(64), nullptr);
  ChunkArena none(100, 0);
  EXPECT_EQ(none.take(1), nullptr);
}

TEST(ChunkArena, MakesTheSlotsAheadResidentBeforeTheyAreWritten) {
  const long page = sysconf(_SC_PAGESIZE);
  {
    void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const int r = madvise(probe, page, MADV_POPULATE_WRITE);
    const int err = errno;
    munmap(probe, page);
    if (r != 0 && err == EINVAL) GTEST_SKIP() << "this kernel cannot make pages resident ahead";
  }
  // Slots the size of a chunk of the store, which are not whole pages, past
  // the first step.
  const std::size_t slot = 4097;
  ChunkArena arena(slot, 400);
  char* first = nullptr;
  char* last = nullptr;
  for (int i = 0; i < 150; ++i) {
    last = static_cast<char*>(arena.take(slot));
    ASSERT_NE(last, nullptr);
    if (!first) first = last;
  }
  // Nothing written: every page of the slots handed out is there already.
  const auto page_mask = ~(static_cast<std::uintptr_t>(page) - 1);
  auto* from = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(std::min(first, last)) & page_mask);
  const std::size_t bytes = static_cast<std::size_t>(std::max(first, last) + slot - from);
  std::vector<unsigned char> resident((bytes + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
  ASSERT_EQ(mincore(from, bytes, resident.data()), 0) << std::strerror(errno);
  for (std::size_t i = 0; i < resident.size(); ++i) EXPECT_TRUE(resident[i] & 1) << "page " << i;
}

TEST(PcmChunk, TakesItsBytesFromTheArenaWhileItHasRoomAndFromTheHeapAfter) {
  auto arena = std::make_shared<ChunkArena>(65, 1);
  {
    PcmChunk in_arena(64, 'x', ChunkAllocator<char>(arena));
    EXPECT_EQ(arena->take(1), nullptr) << "the chunk's bytes are not the arena's slot";
    PcmChunk on_heap(64, 'y', ChunkAllocator<char>(arena));
    EXPECT_EQ(std::string_view(on_heap), std::string(64, 'y'));
    EXPECT_EQ(std::string_view(in_arena), std::string(64, 'x'));
  }
  void* slot = arena->take(65);
  EXPECT_NE(slot, nullptr) << "the chunk's slot was not given back";
}

}  // namespace
}  // namespace tirsano::common
