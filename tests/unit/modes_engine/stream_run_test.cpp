#include "modes/stream_run.h"

#include <gtest/gtest.h>

#include <thread>

namespace tirsano::modes {
namespace {

using Clock = StopInstant::Clock;

TEST(StopInstant, NotesTheFirstStopOnly) {
  common::Event stop;
  const StopInstant stopped_at(stop);
  EXPECT_FALSE(stopped_at.get());
  const auto before = Clock::now();
  // Set from another thread, as the signal watcher and the standard-input
  // reader do.
  std::thread([&] { stop.set(); }).join();
  const auto after = Clock::now();
  ASSERT_TRUE(stopped_at.get());
  const auto first = *stopped_at.get();
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.set();
  EXPECT_EQ(stopped_at.get(), first);
}

}  // namespace
}  // namespace tirsano::modes
