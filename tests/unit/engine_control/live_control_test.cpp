#include "engine/live_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_prebuffer.h"

namespace tirsano::engine {
namespace {

TEST(LiveControlState, InitialValues) {
  LiveControlState control("file");
  EXPECT_TRUE(control.is_file_input());
  EXPECT_FALSE(control.is_combined_input());
  EXPECT_FALSE(control.paused);
  EXPECT_EQ(control.pending_seek(), std::nullopt);
  EXPECT_EQ(control.current_ms, 0);
  EXPECT_EQ(control.total_ms, 0);
  EXPECT_FALSE(control.live_pause_requested);
  EXPECT_FALSE(control.live_resume_requested);
  EXPECT_FALSE(control.live_paused);
  EXPECT_EQ(control.live_pause_reason.load(), LivePauseReason::none);
  EXPECT_EQ(control.live_state.load(), LiveState::active);
  EXPECT_EQ(control.audio_prebuffer(), nullptr);
  EXPECT_EQ(live_state_text(control.live_state), "active");
  EXPECT_EQ(live_pause_reason_text(LivePauseReason::none), std::nullopt);
}

TEST(LiveControlState, SeekIsTakenOnceAndNeverNegative) {
  LiveControlState control("file");
  control.request_seek(-40);
  EXPECT_EQ(control.pending_seek(), 0);
  control.request_seek(1500);
  EXPECT_EQ(control.take_seek(), 1500);
  EXPECT_EQ(control.take_seek(), std::nullopt);
  control.request_seek(7);
  control.clear_seek();
  EXPECT_EQ(control.pending_seek(), std::nullopt);
}

TEST(LiveControlState, PrebufferHandOverAcrossThreads) {
  LiveControlState control("combined");
  auto prebuffer = std::make_shared<testing::FakePrebuffer>();
  std::thread reader([&] {
    while (!control.audio_prebuffer()) std::this_thread::yield();
    control.audio_prebuffer()->request_capture_stop();
  });
  control.set_audio_prebuffer(prebuffer);
  reader.join();
  EXPECT_EQ(prebuffer->stop_calls.load(), 1);
}

TEST(AudioCursor, OnlyMovesForward) {
  AudioCursor cursor;
  EXPECT_EQ(cursor.advance_to(5), 5);
  EXPECT_EQ(cursor.advance_to(3), 5);
  EXPECT_EQ(cursor.next_seq(), 5);
  cursor.reset(2);  // the mode's set at capture start
  EXPECT_EQ(cursor.next_seq(), 2);
}

// A late sender of an ended connection and the current one race; the cursor
// ends at the furthest chunk sent and was never seen going back.
TEST(AudioCursor, RacingSendersNeverMoveItBack) {
  AudioCursor cursor;
  constexpr std::int64_t kLast = 200000;
  std::atomic<bool> went_back{false};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    std::int64_t last = 0;
    while (!done) {
      std::int64_t now = cursor.next_seq();
      if (now < last) went_back = true;
      last = now;
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&, s] {
      for (std::int64_t seq = s; seq <= kLast; seq += 3) cursor.advance_to(seq + 1);
    });
  }
  for (auto& t : senders) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(cursor.next_seq(), kLast + 1);
  EXPECT_FALSE(went_back);
}

// A seek taken is already counted: what the player reads at the new
// position is never tagged with the count of before it (a reconnect would
// take it for audio read before the seek and never send it again).
TEST(LiveControlState, ASeekTakenIsAlreadyCounted) {
  LiveControlState control("file");
  constexpr std::int64_t kTakes = 20000;
  std::atomic<bool> enough{false};
  std::thread asker([&] {
    // The k-th seek goes to k ms: once it is counted, the count is k.
    for (std::int64_t k = 1; !enough.load(); ++k) control.request_seek(k);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::int64_t taken = 0;
  std::int64_t uncounted = 0;
  std::int64_t counted_early = 0;
  std::int64_t highest = 0;
  while (taken < kTakes && std::chrono::steady_clock::now() < deadline) {
    const std::int64_t count_before = control.seek_generation();
    const auto seek = control.take_seek();
    const std::int64_t count = control.seek_generation();
    // A count not yet taken has its seek pending: a sender that reads it
    // finds the seek before it reads at the old position.
    if (count_before > highest && (!seek || *seek < count_before)) ++counted_early;
    if (!seek) continue;
    ++taken;
    highest = std::max(highest, *seek);
    if (count < *seek) ++uncounted;
  }
  enough = true;
  asker.join();
  EXPECT_GT(taken, 0);
  EXPECT_EQ(uncounted, 0) << "of " << taken << " seeks taken";
  EXPECT_EQ(counted_early, 0) << "of " << taken << " seeks taken";
}

}  // namespace
}  // namespace tirsano::engine
