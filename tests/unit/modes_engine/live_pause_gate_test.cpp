#include <gtest/gtest.h>

#include "modes/stream_engine_parts.h"
#include "unit/support/fake_capture_devices.h"
#include "unit/support/output_capture.h"

namespace tirsano::modes {
namespace {

struct GateFixture {
  GateFixture() : run(options) {
    world->names[0] = "Mic";
    run.audio_prebuffer = std::make_shared<capture::SessionAudioPrebuffer>(0, 48000, 1, 5.0, 480,
                                                                           testing::fake_factory(world));
    run.audio_cursor->reset(run.audio_prebuffer->start());
    run.control->set_audio_prebuffer(run.audio_prebuffer);
    run.control->live_pause_requested = true;
  }
  ~GateFixture() { run.audio_prebuffer->stop(); }
  std::shared_ptr<testing::FakeDeviceWorld> world = std::make_shared<testing::FakeDeviceWorld>();
  StreamOptions options;
  StreamRun run;
};

TEST(LivePauseGate, PausesOnceThenResumesInANewEpoch) {
  GateFixture f;
  f.options.input_source = "microphone";
  f.run.control->live_resume_requested = true;
  testing::StdoutCapture out;
  EXPECT_TRUE(live_pause_gate(f.run));
  EXPECT_EQ(out.lines(), (std::vector<std::string>{R"({"event": "pause_state", "state": "paused"})",
                                                   R"({"event": "pause_state", "state": "resuming"})"}));
  EXPECT_FALSE(f.run.control->live_pause_requested.load());
  EXPECT_FALSE(f.run.control->live_resume_requested.load());
  EXPECT_FALSE(f.run.control->live_paused.load());
  EXPECT_EQ(f.world->open_count(), 2u);  // capture reopened for the new epoch
}

TEST(LivePauseGate, AFailedResumeStaysPausedAndAStopEndsTheWait) {
  GateFixture f;
  f.run.control->live_pause_reason = engine::LivePauseReason::audio_device;
  f.run.control->live_resume_requested = true;
  {
    std::lock_guard lock(f.world->m);
    f.world->open_error = "device gone";
  }
  testing::StdoutCapture out;
  EXPECT_FALSE(live_pause_gate(f.run));
  EXPECT_EQ(out.lines(),
            (std::vector<std::string>{
                R"({"event": "pause_state", "state": "paused", "reason": "audio_device"})",
                R"({"event": "pause_state", "state": "resuming"})",
                R"({"error": "AudioDeviceError", "message": "Failed to resume the audio device: device gone"})",
                R"({"event": "pause_state", "state": "paused", "reason": "audio_device"})"}));
  EXPECT_TRUE(f.run.control->live_pause_requested.load());
  EXPECT_FALSE(f.run.control->live_resume_requested.load());
  EXPECT_TRUE(f.run.control->live_paused.load());

  // Parked again: no second stop and no second line; a stop ends the wait.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    f.run.shutdown_event->set();
  });
  EXPECT_FALSE(live_pause_gate(f.run));
  stopper.join();
  EXPECT_EQ(out.lines().size(), 4u);
}

}  // namespace
}  // namespace tirsano::modes
