#include "engine/stop_signals.h"

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "fake_prebuffer.h"

namespace tirsano::engine {
namespace {

using common::Event;
using testing::FakePrebuffer;

TEST(StopSignal, StopsTheRunOnceAndSaysSo) {
  const struct {
    const char* name;
    int signo;
    std::string source;
    bool already_stopping;
    bool capture_stop_fails;
    std::string err;
    int capture_stops;
  } cases[] = {
      {"interrupt", SIGINT, "file", false, false, "Interrupted by user.\n", 0},
      {"terminate", SIGTERM, "computer", false, false, "[shutdown] stop requested by SIGTERM\n", 0},
      {"hang_up", SIGHUP, "microphone", false, false, "[shutdown] stop requested by SIGHUP\n", 0},
      // As "__STOP__": a blocked read of the combined capture must return.
      {"combined_capture_told_first", SIGTERM, "combined", false, false, "[shutdown] stop requested by SIGTERM\n",
       1},
      {"capture_that_will_not_stop", SIGINT, "combined", false, true, "Interrupted by user.\n", 1},
      // A second signal while the run stops or saves ends the save's requests
      // to peers, and touches nothing else.
      {"while_stopping", SIGINT, "combined", true, false,
       "[shutdown] SIGINT while stopping: the save's waits end now\n", 0},
      {"hang_up_while_stopping", SIGHUP, "file", true, false,
       "[shutdown] SIGHUP while stopping: the save's waits end now\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event shutdown;
    Event later_stop;
    if (c.already_stopping) shutdown.set();
    LiveControlState control(c.source);
    auto prebuffer = std::make_shared<FakePrebuffer>();
    prebuffer->fail_stop = c.capture_stop_fails;
    control.set_audio_prebuffer(prebuffer);
    ::testing::internal::CaptureStderr();
    _apply_stop_signal(c.signo, shutdown, control, later_stop);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_TRUE(shutdown.is_set());
    EXPECT_EQ(later_stop.is_set(), c.already_stopping);
    EXPECT_EQ(prebuffer->stop_calls.load(), c.capture_stops);
  }
}

}  // namespace
}  // namespace tirsano::engine
