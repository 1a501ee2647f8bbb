#include "capture/combined_audio_prebuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "capture/pcm_conversion.h"
#include "recording/recording_lines.h"
#include "unit/support/chunk_list.h"
#include "unit/support/fake_capture_devices.h"
#include "unit/support/output_capture.h"

using namespace tirsano;
using namespace tirsano::capture;
namespace fake = tirsano::testing;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename Pred>
bool eventually(Pred pred, double timeout_s = 5) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::int16_t sample(std::string_view pcm, std::size_t i) {
  std::int16_t v;
  std::memcpy(&v, pcm.data() + 2 * i, 2);
  return v;
}

// Opens the mixer's state to the test.
struct Combined : CombinedSessionAudioPrebuffer {
  using CombinedSessionAudioPrebuffer::CombinedSessionAudioPrebuffer;
  using CombinedSessionAudioPrebuffer::_append_combined_frame;
  using CombinedSessionAudioPrebuffer::_can_silence_source;
  using CombinedSessionAudioPrebuffer::_capture_error;
  using CombinedSessionAudioPrebuffer::_next_mix_pair;
  using CombinedSessionAudioPrebuffer::_source_idle_until;
  using CombinedSessionAudioPrebuffer::_source_pending;
  using CombinedSessionAudioPrebuffer::_source_queues;
  using CombinedSessionAudioPrebuffer::_source_silenced_until;

  std::recursive_mutex& _mutex_for_tests() { return _mutex; }
  std::string chunk(std::int16_t v) const { return fake::pcm_block(frames_per_buffer, 1, v); }
  void queue(int source, double at, std::int16_t v) {
    std::lock_guard lock(_mutex);
    _source_queues[static_cast<std::size_t>(source)].push_back(SourceChunk{at, chunk(v)});
  }
  // The result of one pairing as (left value, right value), 0 for silence; none when nothing mixes.
  std::optional<std::pair<int, int>> pair_at(double now) {
    std::lock_guard lock(_mutex);
    auto p = _next_mix_pair(now, std::string(static_cast<std::size_t>(frames_per_buffer) * 2, '\0'));
    if (!p) return std::nullopt;
    return std::make_pair(int(sample(p->first, 0)), int(sample(p->second, 0)));
  }
};

const CaptureDeviceSpec kComputer{10, "Speakers [Loopback]", 48000, 2};
const CaptureDeviceSpec kMicrophone{5, "USB Mic", 16000, 1};

struct CombinedTest : ::testing::Test {
  std::shared_ptr<fake::FakeDeviceWorld> world = std::make_shared<fake::FakeDeviceWorld>();
  void SetUp() override {
    world->names[10] = kComputer.name;
    world->names[5] = kMicrophone.name;
  }
  std::shared_ptr<Combined> make(std::optional<double> seconds = 60) {
    return std::make_shared<Combined>(kComputer, kMicrophone, seconds, fake::fake_factory(world));
  }
};

TEST_F(CombinedTest, TwentyMillisecondStereoChunksAtTheComputersRate) {
  auto pb = make();
  EXPECT_EQ(pb->sample_rate, 48000);
  EXPECT_EQ(pb->channels, 2);
  EXPECT_EQ(pb->frames_per_buffer, 960);
  EXPECT_EQ(pb->max_chunks(), 3000);
  auto slow = std::make_shared<Combined>(CaptureDeviceSpec{1, "x", 16000, 2}, kMicrophone, 60, fake::fake_factory(world));
  EXPECT_EQ(slow->frames_per_buffer, 320);
}

TEST_F(CombinedTest, PairingTable) {
  struct Case {
    const char* what;
    std::vector<std::tuple<int, double, std::int16_t>> queued;  // source, captured_at, value
    std::optional<double> mic_idle;
    std::optional<double> mic_silenced;
    double now;
    std::optional<std::pair<int, int>> expected;
  };
  const int C = COMPUTER_SOURCE, M = MICROPHONE_SOURCE;
  const std::vector<Case> cases = {
      {"both empty", {}, {}, {}, 5, std::nullopt},
      {"0.06 apart pair", {{C, 0.0, 1}, {M, 0.06, 2}}, {}, {}, 0, std::make_pair(1, 2)},
      {"100.0 and 100.06 pair", {{C, 100.0, 1}, {M, 100.06, 2}}, {}, {}, 100, std::make_pair(1, 2)},
      {"0.07 apart: the older against silence", {{C, 0.0, 1}, {M, 0.07, 2}}, {}, {}, 0, std::make_pair(1, 0)},
      {"older microphone first", {{C, 0.5, 1}, {M, 0.3, 2}}, {}, {}, 0, std::make_pair(0, 2)},
      {"idle microphone watermark far enough", {{C, 10.0, 1}}, 10.06, {}, 10.0, std::make_pair(1, 0)},
      {"watermark too close", {{C, 10.0, 1}}, 10.05, {}, 10.0, std::nullopt},
      {"no watermark, window not over", {{C, 10.0, 1}}, {}, {}, 10.59, std::nullopt},
      {"no watermark, window over", {{C, 10.0, 1}}, {}, {}, 10.6, std::make_pair(1, 0)},
      {"microphone only, window over", {{M, 10.0, 2}}, {}, {}, 10.6, std::make_pair(0, 2)},
      {"late microphone chunk pruned", {{M, 20.001, 2}}, {}, 20.0, kInf, std::nullopt},
      {"later microphone chunk mixed", {{M, 20.002, 2}}, {}, 20.0, kInf, std::make_pair(0, 2)},
  };
  for (const auto& c : cases) {
    auto pb = make();
    for (auto& [s, at, v] : c.queued) pb->queue(s, at, v);
    pb->_source_idle_until[M] = c.mic_idle;
    pb->_source_silenced_until[M] = c.mic_silenced;
    EXPECT_EQ(pb->pair_at(c.now), c.expected) << c.what;
  }
}

TEST_F(CombinedTest, MixingAgainstSilenceRecordsTheSilencedTime) {
  auto pb = make();
  pb->queue(COMPUTER_SOURCE, 0.0, 1);
  pb->queue(MICROPHONE_SOURCE, 0.07, 2);
  EXPECT_EQ(pb->pair_at(0), std::make_pair(1, 0));
  EXPECT_EQ(pb->_source_silenced_until[MICROPHONE_SOURCE], 0.0);
  EXPECT_FALSE(pb->_source_silenced_until[COMPUTER_SOURCE]);
  EXPECT_EQ(pb->pair_at(kInf), std::make_pair(0, 2));
  EXPECT_EQ(pb->pair_at(kInf), std::nullopt);
}

TEST_F(CombinedTest, StopMixesThePartialChunksPaddedWithSilence) {
  struct Case {
    const char* what;
    std::optional<double> computer_at, microphone_at;
    std::vector<std::pair<int, int>> stored;  // (left, right) of each stored chunk's first frame
  };
  const std::vector<Case> cases = {
      {"microphone partial only", std::nullopt, 1.0, {{0, 7}}},
      {"both partial, close: one chunk", 1.0, 1.05, {{3, 7}}},
      {"both partial, apart: older first", 1.2, 1.0, {{0, 7}, {3, 0}}},
  };
  for (const auto& c : cases) {
    auto pb = make();
    const std::size_t five_ms = 240 * 2;
    if (c.computer_at)
      pb->_source_pending[COMPUTER_SOURCE] = PendingChunk{*c.computer_at, fake::pcm_block(240, 1, 3)};
    if (c.microphone_at)
      pb->_source_pending[MICROPHONE_SOURCE] = PendingChunk{*c.microphone_at, fake::pcm_block(240, 1, 7)};
    EXPECT_EQ(pb->stop_capture(false), static_cast<std::int64_t>(c.stored.size())) << c.what;
    auto chunks = pb->stored_chunks();
    ASSERT_EQ(chunks.size(), c.stored.size()) << c.what;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const common::PcmChunk& d = *chunks[i].data;
      ASSERT_EQ(d.size(), 960u * 4) << c.what;
      EXPECT_EQ(std::make_pair(int(sample(d, 0)), int(sample(d, 1))), c.stored[i]) << c.what;
      // The padding beyond the 5 ms is silence on both sides.
      EXPECT_EQ(sample(d, five_ms), 0) << c.what;
      EXPECT_EQ(sample(d, five_ms + 1), 0) << c.what;
    }
    // Nothing is left to mix a second time.
    EXPECT_EQ(pb->stop_capture(false), static_cast<std::int64_t>(c.stored.size())) << c.what;
  }
  auto cleared = make();
  cleared->_source_pending[MICROPHONE_SOURCE] = PendingChunk{1.0, fake::pcm_block(240, 1, 7)};
  cleared->queue(COMPUTER_SOURCE, 1.0, 3);
  EXPECT_EQ(cleared->stop_capture(true), 0);
  EXPECT_TRUE(cleared->stored_chunks().empty());
}

TEST_F(CombinedTest, AFullStoreDropsTheOldestMixedChunk) {
  auto pb = make(0.05);  // at least 1 s: 50 chunks
  ASSERT_EQ(pb->max_chunks(), 50);
  for (int i = 0; i < 53; ++i) pb->queue(COMPUTER_SOURCE, i * 0.02, static_cast<std::int16_t>(i));
  EXPECT_EQ(pb->stop_capture(false), 53);
  auto chunks = pb->stored_chunks();
  ASSERT_EQ(chunks.size(), 50u);
  EXPECT_EQ(chunks.front().seq, 3);
  EXPECT_EQ(sample(*chunks.front().data, 0), 3);
  EXPECT_EQ(pb->dropped(), 3);
}

// Once the store runs full, mixed chunks are written into the buffers of
// those it let go: past the first, no chunk costs an allocation.
TEST_F(CombinedTest, AFullStoreMixesIntoTheBuffersOfTheChunksItLetGo) {
  auto pb = make(0.05);
  const auto mix = [&](int n) {
    std::lock_guard lock(pb->_mutex_for_tests());
    pb->_append_combined_frame({pb->chunk(static_cast<std::int16_t>(n)), pb->chunk(static_cast<std::int16_t>(-n))});
  };
  for (int i = 0; i < 50; ++i) mix(i);
  std::set<const common::PcmChunk*> buffers;
  for (const auto& c : pb->stored_chunks()) buffers.insert(c.data.get());
  ASSERT_EQ(buffers.size(), 50u);
  for (int i = 50; i < 80; ++i) mix(i);
  const auto chunks = pb->stored_chunks();
  ASSERT_EQ(chunks.size(), 50u);
  EXPECT_EQ(chunks.front().seq, 30);
  for (const auto& c : chunks) buffers.insert(c.data.get());
  EXPECT_LE(buffers.size(), 51u);
  for (const auto& c : chunks) {
    EXPECT_EQ(sample(*c.data, 0), static_cast<int>(c.seq));
    EXPECT_EQ(sample(*c.data, 1), -static_cast<int>(c.seq));
  }
}

// Every mixed chunk takes its place on the clock and in the recording, once,
// in order. Mixed at once past the store's bound (no time for the writer to
// take any), the recording stops where the store let go the first chunk it
// had not written, told once; the clock still counts every chunk.
TEST_F(CombinedTest, MixedChunksAreRecordedOnceInOrderUntilTheStoreLetsOneGoUnwritten) {
  const struct {
    int chunks;
    int recorded;
  } cases[] = {{40, 40}, {53, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    auto pb = make(0.05);  // 50 chunks held
    auto recording = std::make_shared<fake::ChunkList>();
    auto tk = engine::TimekeeperClient::start(kComputer.sample_rate, COMBINED_CHANNELS);
    pb->attach_recording(recording, tk);
    for (int i = 0; i < c.chunks; ++i) pb->queue(COMPUTER_SOURCE, i * 0.02, static_cast<std::int16_t>(1000 + i));
    const std::size_t chunk_bytes = static_cast<std::size_t>(pb->frames_per_buffer) * 4;
    std::vector<std::string> lines;
    {
      fake::StderrCapture err;
      const capture::RecordingRemains left =
          pb->record_what_remains(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      EXPECT_EQ(left.never_sent_bytes, static_cast<std::int64_t>(c.chunks * chunk_bytes));
      EXPECT_EQ(left.captured_bytes, static_cast<std::int64_t>(c.chunks * chunk_bytes));
      EXPECT_EQ(left.whole, c.recorded == c.chunks);
      lines = err.lines();
    }
    ASSERT_EQ(recording->size(), static_cast<std::size_t>(c.recorded));
    const std::string silence(chunk_bytes / 2, '\0');
    for (int i = 0; i < c.recorded; ++i) {
      EXPECT_EQ((*recording)[static_cast<std::size_t>(i)],
                center_combined_stereo_for_recording(interleave_combined_stereo(pb->chunk(1000 + i), silence)))
          << i;
    }
    EXPECT_EQ(tk->get_ms().frames_total, c.chunks * pb->frames_per_buffer);
    const std::vector<std::string> told =
        c.recorded == c.chunks ? std::vector<std::string>{}
                               : std::vector<std::string>{recording::recording_held_line(0.0, 1)};
    EXPECT_EQ(lines, told);
    pb->stop();
  }
}

TEST_F(CombinedTest, LiveCaptureMixesComputerLeftAndResampledMicrophoneRight) {
  auto pb = make();
  EXPECT_EQ(pb->start(), 0);
  auto computer = world->wait_stream(0);
  auto microphone = world->wait_stream(1);
  ASSERT_TRUE(computer && microphone);
  EXPECT_EQ(*world->requests[0].frames_per_buffer, 960u);
  EXPECT_EQ(*world->requests[1].frames_per_buffer, 320u);
  EXPECT_EQ(*world->requests[1].rate, 16000);
  // Start again while running: nothing opens.
  EXPECT_EQ(pb->start(), 0);
  EXPECT_EQ(world->open_count(), 2u);
  // 0.5 s of each, delivered in real-time-sized steps.
  for (int i = 0; i < 25; ++i) {
    computer->push(fake::pcm_block(960, 2, 1000));
    microphone->push(fake::pcm_block(320, 1, -2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(eventually([&] { return pb->capture_tail_cursor() >= 20; }));
  auto chunks = pb->stored_chunks();
  int paired = 0;
  for (auto& c : chunks) {
    ASSERT_EQ(c.data->size(), 960u * 4);
    if (sample(*c.data, 1918) == 1000 && sample(*c.data, 1919) == -2000) ++paired;
  }
  EXPECT_GE(paired, 10) << "of " << chunks.size();
  // The recording copy centres both sources.
  common::PcmChunk rec;
  pb->_recording_frame_into(*chunks.back().data, rec);
  EXPECT_EQ(sample(rec, 0), sample(rec, 1));
  pb->stop();
  EXPECT_TRUE(computer->closed());
  EXPECT_TRUE(microphone->closed());
}

TEST_F(CombinedTest, AFailingSourceIsRecordedWithItsName) {
  auto pb = make();
  pb->start();
  auto microphone = world->wait_stream(1);
  ::testing::internal::CaptureStderr();
  microphone->fail("Device unplugged");
  ASSERT_TRUE(eventually([&] { return pb->has_capture_error(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[audio] microphone capture failed: Device unplugged\n");
  {
    std::lock_guard lock(pb->_mutex_for_tests());
    EXPECT_EQ(*pb->_capture_error, "Microphone capture failed: Device unplugged");
  }
  pb->stop();
}

TEST_F(CombinedTest, ARenamedDeviceFailsTheStartAndReleasesWhatItOpened) {
  world->names[5] = "Other Mic";
  auto pb = make();
  try {
    pb->start();
    FAIL();
  } catch (const AudioDeviceUnavailable& e) {
    EXPECT_STREQ(e.what(), "Microphone device at index 5 changed from \"USB Mic\" to \"Other Mic\"");
  }
  ASSERT_EQ(world->open_count(), 1u);
  EXPECT_TRUE(world->stream(0)->closed());
  EXPECT_EQ(world->terminated, 1);
}

TEST_F(CombinedTest, AnEmptySourcePublishesItsIdleWatermark) {
  auto pb = make();
  pb->start();
  ASSERT_TRUE(world->wait_stream(1));
  const double before = CombinedSessionAudioPrebuffer::monotonic_now();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(pb->_mutex_for_tests());
    auto w = pb->_source_idle_until[MICROPHONE_SOURCE];
    return w && *w >= before;
  }));
  // Frames waiting below a read's worth move the watermark back by their duration.
  world->stream(1)->set_available_override(160);  // 10 ms at 16 kHz
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard lock(pb->_mutex_for_tests());
    EXPECT_LT(*pb->_source_idle_until[MICROPHONE_SOURCE], CombinedSessionAudioPrebuffer::monotonic_now() - 0.009);
  }
  const auto t0 = std::chrono::steady_clock::now();
  pb->stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
}

TEST_F(CombinedTest, DrainForStop) {
  struct Case {
    const char* what;
    std::int64_t cursor;
    bool sender_alive;
    bool expected;
    double min_s, max_s;
  };
  for (const auto& c : {Case{"caught up, sender ended", 1, false, true, 0, 0.3},
                        Case{"sender ended behind", 0, false, false, 0, 0.3},
                        Case{"sender alive but behind", 0, true, false, 0.95, 1.6}}) {
    auto pb = make();
    pb->queue(COMPUTER_SOURCE, 1.0, 1);  // one chunk to send at the stop
    engine::AudioCursor cursor(c.cursor);
    common::Event hold;
    auto sender = common::start_background_thread("sender", [&] {
      if (c.sender_alive) hold.wait(std::chrono::seconds(5));
    });
    if (!c.sender_alive) sender->join_for(std::chrono::seconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pb->drain_for_stop(cursor, sender), c.expected) << c.what;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, c.min_s) << c.what;
    EXPECT_LT(took, c.max_s) << c.what;
    hold.set();
    sender->join_for(std::chrono::seconds(5));
  }
}

}  // namespace
