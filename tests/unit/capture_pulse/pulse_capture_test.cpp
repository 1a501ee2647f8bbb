// Capture through real devices: PortAudio reaching a private PulseAudio
// server through ALSA's plug-in, and the computer's sound through the real
// audio tap helper. The server has a null sink fed by a 440 Hz sine; its
// monitor is the default source, the "microphone".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "capture/combined_audio_prebuffer.h"
#include "capture/session_audio_prebuffer.h"
#include "common/child_process.h"
#include "common/env.h"
#include "unit/support/pulse_server.h"

using namespace tirsano;
using namespace tirsano::capture;

namespace {

class PulseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<tirsano::testing::PulseServer>();
    ready_ = server_->ready();
  }
  void TearDown() override { server_.reset(); }
  static bool ready_;

 private:
  std::unique_ptr<tirsano::testing::PulseServer> server_;
};
bool PulseEnvironment::ready_ = false;
auto* const g_env = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

std::vector<std::int16_t> channel(const std::vector<PrebufferChunk>& chunks, int channels, int which) {
  std::vector<std::int16_t> out;
  for (const auto& c : chunks) {
    const std::size_t n = c.data->size() / 2;
    for (std::size_t i = static_cast<std::size_t>(which); i < n; i += static_cast<std::size_t>(channels)) {
      std::int16_t v;
      std::memcpy(&v, c.data->data() + 2 * i, 2);
      out.push_back(v);
    }
  }
  return out;
}

// Frequency by zero crossings, and RMS, over the samples.
std::pair<double, double> tone_of(const std::vector<std::int16_t>& s, int rate) {
  if (s.size() < 2) return {0, 0};
  int crossings = 0;
  double sum = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    sum += double(s[i]) * s[i];
  }
  return {crossings / 2.0 / (double(s.size()) / rate), std::sqrt(sum / double(s.size()))};
}

int find_device(audio::AudioBackend& pa, const std::string& name) {
  for (int i = 0; i < pa.get_device_count(); ++i)
    if (pa.get_device_info_by_index(i).name == name) return i;
  return -1;
}

template <typename Pred>
bool wait_until(Pred pred, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One side of stereo chunks: the samples of the chunks that carry sound
// there, and the number of chunks that are pure silence (the mixer's filler).
std::pair<std::vector<std::int16_t>, int> sounding_side(const std::vector<PrebufferChunk>& chunks, int side) {
  std::vector<std::int16_t> sounding;
  int silent = 0;
  for (const auto& c : chunks) {
    auto s = channel({c}, 2, side);
    if (std::all_of(s.begin(), s.end(), [](auto v) { return v == 0; }))
      ++silent;
    else
      sounding.insert(sounding.end(), s.begin(), s.end());
  }
  return {sounding, silent};
}

bool right_has_sound(const PrebufferChunk& c) {
  auto r = channel({c}, 2, 1);
  return std::any_of(r.begin(), r.end(), [](auto v) { return v != 0; });
}

TEST(PulseCapture, ASingleDevicePrebufferCapturesTheMonitorTone) {
  if (!PulseEnvironment::ready_) GTEST_SKIP() << "no private PulseAudio server";
  int index;
  {
    audio::AudioBackend pa;
    index = find_device(pa, "pulse");
  }
  ASSERT_GE(index, 0) << "PortAudio has no ALSA pulse device";
  auto pb = std::make_shared<SessionAudioPrebuffer>(index, 16000, 1);
  EXPECT_EQ(pb->start(), 0);
  // The plug-in takes a moment before its first frames.
  ASSERT_TRUE(wait_until([&] { return pb->capture_tail_cursor() > 0; }, 10));
  const auto first = pb->capture_tail_cursor();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto tail = pb->stop_capture(false);
  EXPECT_GE(tail - first, 15);  // 1.5 s is about 23 chunks of 1024 frames
  auto chunks = pb->stored_chunks();
  ASSERT_FALSE(chunks.empty());
  for (auto& c : chunks) ASSERT_EQ(c.data->size(), 2048u);
  // The last second, past any start-up silence.
  std::vector<PrebufferChunk> tail_chunks(chunks.end() - std::min<std::size_t>(chunks.size(), 15), chunks.end());
  auto [freq, rms] = tone_of(channel(tail_chunks, 1, 0), 16000);
  EXPECT_NEAR(freq, 440, 20);
  EXPECT_GT(rms, 1000);
  EXPECT_FALSE(pb->has_capture_error());
  pb->stop();
}

// A stopped stream never starts again: a start cannot undo a stop that a
// reader already took for the end (nor one asked while the start waited on
// the device thread); it fails as a read does.
TEST(PulseCapture, AStoppedDeviceStreamStaysStopped) {
  if (!PulseEnvironment::ready_) GTEST_SKIP() << "no private PulseAudio server";
  audio::AudioBackend pa;
  const int index = find_device(pa, "pulse");
  ASSERT_GE(index, 0) << "PortAudio has no ALSA pulse device";
  audio::StreamParameters params;
  params.format = audio::paInt16;
  params.channels = 1;
  params.rate = 16000;
  params.input = true;
  params.frames_per_buffer = 1024;
  params.input_device_index = index;
  const auto stream = pa.open(params);
  EXPECT_EQ(stream->read(160, false).size(), 320u);
  stream->request_stop();
  auto error_of = [](auto f) {
    try {
      f();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of([&] { stream->start_stream(); }), "Stream is stopped");
  EXPECT_EQ(error_of([&] { (void)stream->read(160, false); }), "Stream is stopped");
  EXPECT_TRUE(stream->is_stopped());
  stream->close();
  pa.terminate();
}

TEST(PulseCapture, TheCombinedPrebufferMixesTheTapHelperAndTheMicrophone) {
  if (!PulseEnvironment::ready_) GTEST_SKIP() << "no private PulseAudio server";
  ASSERT_TRUE(std::filesystem::exists(TIRSANO_AUDIO_TAP_BIN)) << TIRSANO_AUDIO_TAP_BIN;
  common::env_set("TIRSANO_AUDIO_TAP_PATH", TIRSANO_AUDIO_TAP_BIN);
  // The computer side is the loopback entry of the default output, served by
  // the real tap helper; the microphone is ALSA's "pulse" device (the sink's
  // monitor), opened at 16 kHz and so resampled to the computer's rate.
  auto [computer, microphone] = resolve_combined_capture_devices("pulse", std::nullopt);
  microphone.sample_rate = 16000;
  EXPECT_TRUE(computer.name.ends_with(" [Loopback]")) << computer.name;
  auto pb = std::make_shared<CombinedSessionAudioPrebuffer>(computer, microphone);
  engine::AudioCursor cursor(pb->start());
  // The computer's sound flows before the microphone's first frames: an
  // idle source does not hold the other back for the reorder window.
  ASSERT_TRUE(wait_until([&] { return pb->capture_tail_cursor() > 0; }, 10));
  ASSERT_TRUE(wait_until(
      [&] {
        auto chunks = pb->stored_chunks();
        return !chunks.empty() && right_has_sound(chunks.back());
      },
      10))
      << "no microphone audio";
  const auto from = pb->capture_tail_cursor();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The tones are judged on what was mixed while capture ran: the stop mixes
  // each source's last audio against silence where the other source's audio
  // for that time was still in its device, behind a reader kept waiting by a
  // busy machine.
  EXPECT_GE(pb->capture_tail_cursor() - from, 60);  // 75 chunks of 20 ms
  auto running = pb->stored_chunks();
  ASSERT_GE(running.size(), 50u);
  const std::vector<PrebufferChunk> last(running.end() - 50, running.end());
  // Nobody sends here, so the stop's drain reports the unsent tail.
  auto idle_sender = common::start_background_thread("sender", [] {});
  idle_sender->join_for(std::chrono::seconds(1));
  EXPECT_FALSE(pb->drain_for_stop(cursor, idle_sender));
  for (auto& c : pb->stored_chunks()) ASSERT_EQ(c.data->size(), static_cast<std::size_t>(pb->frames_per_buffer) * 4);
  for (int side : {0, 1}) {
    const auto [sounding, silent] = sounding_side(last, side);
    // A source whose audio comes later than the mixer may wait is mixed
    // against silence; on a busy machine that happens now and then.
    EXPECT_LE(silent, 5) << "side " << side;
    auto [freq, rms] = tone_of(sounding, pb->sample_rate);
    EXPECT_NEAR(freq, 440, 20) << "side " << side;
    EXPECT_GT(rms, 500) << "side " << side;
  }
  EXPECT_FALSE(pb->has_capture_error());
  pb->stop();
  common::env_unset("TIRSANO_AUDIO_TAP_PATH");
}

}  // namespace
