#include "engine/live_pause.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/output.h"
#include "fake_prebuffer.h"
#include "unit/support/elapsed.h"

namespace tirsano::engine {
namespace {

using testing::FakePrebuffer;

// Standard-output lines routed into a pipe for the length of a test.
class StdoutCapture {
 public:
  StdoutCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    common::set_stdout_fd_for_tests(fds_[1]);
  }
  ~StdoutCapture() {
    common::set_stdout_fd_for_tests(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

TEST(LivePauseState, LinesAndRecordedState) {
  struct Case {
    LiveState state;
    PauseStateExtras extra;
    std::string line;
  };
  const Case cases[] = {
      {LiveState::pausing, {}, R"({"event": "pause_state", "state": "pausing"})"},
      {LiveState::resuming, {}, R"({"event": "pause_state", "state": "resuming"})"},
      {LiveState::active, {}, R"({"event": "pause_state", "state": "active"})"},
      {LiveState::paused, {{"reason", "audio_device"}},
       R"({"event": "pause_state", "state": "paused", "reason": "audio_device"})"},
      {LiveState::paused, {{"reason", "caf\xc3\xa9"}, {"state", "x"}},
       R"({"event": "pause_state", "state": "x", "reason": "caf\u00e9"})"},
  };
  for (const auto& c : cases) {
    StdoutCapture out;
    LiveControlState control("computer");
    emit_live_pause_state(control, c.state, c.extra);
    EXPECT_EQ(out.take(), c.line + "\n");
    EXPECT_EQ(control.live_state.load(), c.state);
  }
}

TEST(LivePauseState, ClosedStdoutStillRecordsState) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // writes now fail with EPIPE
  common::ignore_sigpipe();
  common::set_stdout_fd_for_tests(fds[1]);
  LiveControlState control("computer");
  emit_live_pause_state(control, LiveState::pausing);
  common::set_stdout_fd_for_tests(-1);
  ::close(fds[1]);
  EXPECT_EQ(control.live_state.load(), LiveState::pausing);
}

TEST(LivePauseState, PausedCarriesReasonOnlyWhenSet) {
  StdoutCapture out;
  LiveControlState control("combined");
  _emit_live_paused(control);
  EXPECT_EQ(out.take(), "{\"event\": \"pause_state\", \"state\": \"paused\"}\n");
  control.live_pause_reason = LivePauseReason::audio_device;
  _emit_live_paused(control);
  EXPECT_EQ(out.take(), "{\"event\": \"pause_state\", \"state\": \"paused\", \"reason\": \"audio_device\"}\n");
  EXPECT_EQ(control.live_state.load(), LiveState::paused);
}

TEST(LostAudioDevice, OnlyARecordedCaptureFailurePauses) {
  struct Case {
    const char* name;
    bool has_prebuffer, capture_error, query_fails, expected;
  };
  const Case cases[] = {
      {"file_input", false, false, false, false},
      {"no_failure", true, false, false, false},
      {"query_fails", true, true, true, false},
      {"device_lost", true, true, false, true},
  };
  for (const auto& c : cases) {
    LiveControlState control("computer");
    control.live_resume_requested = true;
    std::shared_ptr<FakePrebuffer> prebuffer;
    if (c.has_prebuffer) {
      prebuffer = std::make_shared<FakePrebuffer>();
      prebuffer->capture_error = c.capture_error;
      prebuffer->fail_query = c.query_fails;
    }
    ::testing::internal::CaptureStderr();
    bool paused = _pause_for_lost_audio_device(control, prebuffer);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(paused, c.expected) << c.name;
    EXPECT_EQ(control.live_pause_requested.load(), c.expected) << c.name;
    EXPECT_EQ(control.live_resume_requested.load(), !c.expected) << c.name;
    EXPECT_EQ(control.live_pause_reason.load(),
              c.expected ? LivePauseReason::audio_device : LivePauseReason::none)
        << c.name;
    EXPECT_EQ(err, c.expected ? "[audio] capture device lost; pausing instead of reconnecting\n" : "") << c.name;
    // Announcing and stopping capture are the mode's next steps, not this one's.
    if (prebuffer) {
      EXPECT_EQ(prebuffer->stop_calls.load(), 0);
    }
  }
}

using tirsano::testing::seconds_since;

TEST(WaitForAudioCursor, ReachedTargetReturnsAtOnce) {
  common::Event stop;
  AudioCursor cursor(7);
  // Many calls, so one poll's sleep each (10 ms) would add up to seconds while
  // a busy machine's scheduling delay stays far below the bound.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(wait_for_audio_cursor(cursor, 7, stop, 8.0));
    ASSERT_TRUE(wait_for_audio_cursor(cursor, 3, stop, 8.0));
  }
  EXPECT_LT(seconds_since(t0), 1.0);
  AudioCursor fresh;
  EXPECT_TRUE(wait_for_audio_cursor(fresh, 0, stop, 8.0));
}

TEST(WaitForAudioCursor, StopSetBeforehandMakesOneFinalComparison) {
  common::Event stop;
  stop.set();
  AudioCursor cursor(5);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_audio_cursor(cursor, 5, stop, 8.0));
  EXPECT_FALSE(wait_for_audio_cursor(cursor, 6, stop, 8.0));
  EXPECT_LT(seconds_since(t0), 1.0);
}

TEST(WaitForAudioCursor, TimeoutIsAtLeastATenthOfASecond) {
  for (double timeout : {0.0, -3.0, 0.05}) {
    common::Event stop;
    AudioCursor cursor;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_audio_cursor(cursor, 1, stop, timeout));
    double waited = seconds_since(t0);
    EXPECT_GE(waited, 0.1) << timeout;
    EXPECT_LT(waited, 0.6) << timeout;
  }
}

TEST(WaitForAudioCursor, FollowsTheSenderAndEndsOnStop) {
  common::Event stop;
  AudioCursor cursor;
  std::thread sender([&] {
    for (int seq = 1; seq <= 20; ++seq) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cursor.advance_to(seq);
    }
  });
  EXPECT_TRUE(wait_for_audio_cursor(cursor, 20, stop, 8.0));
  sender.join();

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.set();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_audio_cursor(cursor, 21, stop, 8.0));
  EXPECT_LT(seconds_since(t0), 1.5);
  stopper.join();
}

}  // namespace
}  // namespace tirsano::engine
