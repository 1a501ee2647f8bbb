#include "recording/pcm_tee.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/threads.h"
#include "unit/support/chunk_list.h"

using tirsano::recording::PcmTee;
using tirsano::testing::ChunkList;
using namespace std::chrono_literals;

namespace {

// Each chunk reaches every sink; from the end on, none does.
TEST(PcmTee, EveryChunkToEverySinkUntilTheEnd) {
  for (const std::size_t count : {0u, 1u, 2u}) {
    SCOPED_TRACE(count);
    std::vector<std::shared_ptr<ChunkList>> lists;
    std::vector<std::shared_ptr<tirsano::common::PcmSink>> sinks;
    for (std::size_t i = 0; i < count; ++i) {
      lists.push_back(std::make_shared<ChunkList>());
      sinks.push_back(lists.back());
    }
    PcmTee tee(sinks);
    tee.append("one");
    tee.append("two");
    tee.end();
    tee.append("late");
    for (const auto& list : lists) EXPECT_EQ(*list, (std::vector<std::string>{"one", "two"}));
  }
}

// Senders still appending while the end comes: whichever chunk is the last
// one taken, every sink took the same ones, in the same order.
TEST(PcmTee, EndedAtOnePointTheSinksHoldTheSameAudio) {
  auto first = std::make_shared<ChunkList>();
  auto second = std::make_shared<ChunkList>();
  PcmTee tee({first, second});
  std::atomic<bool> go{true};
  std::atomic<int> appended{0};
  std::vector<std::shared_ptr<tirsano::common::BackgroundThread>> senders;
  for (int s = 0; s < 3; ++s) {
    senders.push_back(tirsano::common::start_background_thread("sender", [&tee, &go, &appended, s] {
      for (int n = 0; go.load(); ++n) {
        tee.append(std::to_string(s) + ":" + std::to_string(n));
        ++appended;
      }
    }));
  }
  // Senders under way, however slowly a busy machine starts them.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       appended.load() < 30 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  tee.end();
  std::this_thread::sleep_for(20ms);
  go.store(false);
  for (const auto& sender : senders) EXPECT_TRUE(sender->join_for(5s));
  EXPECT_FALSE(first->empty());
  EXPECT_TRUE(*first == *second);
}

}  // namespace
