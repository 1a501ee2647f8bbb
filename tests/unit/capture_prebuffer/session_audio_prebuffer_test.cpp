#include "capture/session_audio_prebuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/env.h"
#include "unit/support/fake_capture_devices.h"

using namespace tirsano;
namespace fake = tirsano::testing;
using capture::SessionAudioPrebuffer;
using fake::FakeDeviceWorld;
using fake::pcm_block;

namespace {

constexpr int kFrames = 4;  // frames per chunk in these tests
constexpr int kChannels = 1;

template <typename Pred>
bool eventually(Pred pred, double timeout_s = 5) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

struct Fixture : ::testing::Test {
  std::shared_ptr<FakeDeviceWorld> world = std::make_shared<FakeDeviceWorld>();
  void SetUp() override { world->names[3] = "USB Mic"; }

  std::shared_ptr<SessionAudioPrebuffer> make(std::optional<double> seconds = 60, int rate = 16000) {
    return std::make_shared<SessionAudioPrebuffer>(3, rate, kChannels, seconds, kFrames, fake::fake_factory(world));
  }
  // Pushes chunks whose samples carry `first`, `first + 1`, ... and waits until they are stored.
  void feed(SessionAudioPrebuffer& pb, fake::FakeStream& s, int first, int count) {
    const auto target = pb.capture_tail_cursor() + count;
    for (int i = 0; i < count; ++i) s.push(pcm_block(kFrames, kChannels, static_cast<std::int16_t>(first + i)));
    ASSERT_TRUE(eventually([&] { return pb.capture_tail_cursor() >= target; }));
  }
  static std::vector<std::int64_t> seqs(SessionAudioPrebuffer& pb) {
    std::vector<std::int64_t> out;
    for (auto& c : pb.stored_chunks()) out.push_back(c.seq);
    return out;
  }
  static std::vector<std::int64_t> range(std::int64_t a, std::int64_t b) {
    std::vector<std::int64_t> out;
    for (auto i = a; i < b; ++i) out.push_back(i);
    return out;
  }
};

TEST(PrebufferLength, SecondsAndBoundFromTheSettingOrTheArgument) {
  struct Case {
    std::optional<std::string> env;
    std::optional<double> given;
    int expected_seconds;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 60}, {"", std::nullopt, 60},   {"lots", std::nullopt, 60},
      {"60.5", std::nullopt, 60},       {"0", std::nullopt, 1},   {"-5", std::nullopt, 1},
      {" 30 ", std::nullopt, 30},       {"1_0", std::nullopt, 10}, {"30", 2.9, 2},
  };
  for (const auto& c : cases) {
    if (c.env)
      common::env_set(capture::PREBUFFER_SECONDS_ENV, *c.env);
    else
      common::env_unset(capture::PREBUFFER_SECONDS_ENV);
    SessionAudioPrebuffer pb(0, 16000, 1, c.given);
    EXPECT_EQ(pb.max_seconds, c.expected_seconds) << (c.env ? *c.env : "<unset>");
  }
  common::env_unset(capture::PREBUFFER_SECONDS_ENV);
  EXPECT_EQ(SessionAudioPrebuffer(0, 16000, 1, 60).max_chunks(), 937);
  EXPECT_EQ(SessionAudioPrebuffer(0, 48000, 2, 60).max_chunks(), 2812);
  EXPECT_EQ(SessionAudioPrebuffer(0, 48000, 2, 60, 960).max_chunks(), 3000);
  EXPECT_EQ(SessionAudioPrebuffer(0, 100, 1, 1).max_chunks(), 1);
}

TEST_F(Fixture, NewPrebufferStartsAtZeroAndASecondStartOpensNothing) {
  auto pb = make();
  EXPECT_EQ(pb->start_cursor(), 0);
  EXPECT_EQ(pb->capture_tail_cursor(), 0);
  EXPECT_FALSE(pb->has_capture_error());
  EXPECT_EQ(pb->start(), 0);
  auto s = world->wait_stream(0);
  ASSERT_TRUE(s);
  const auto& p = world->requests[0];
  EXPECT_EQ(*p.format, audio::paInt16);
  EXPECT_EQ(*p.channels, kChannels);
  EXPECT_EQ(*p.rate, 16000);
  EXPECT_EQ(*p.frames_per_buffer, static_cast<unsigned long>(kFrames));
  EXPECT_EQ(*p.input_device_index, 3);
  feed(*pb, *s, 100, 3);
  EXPECT_EQ(seqs(*pb), range(0, 3));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(pb->start(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(world->open_count(), 1u);
  pb->stop();
  EXPECT_TRUE(s->closed());
  EXPECT_TRUE(seqs(*pb).empty());
}

TEST_F(Fixture, AFullStoreDropsItsOldestChunkPerAppend) {
  auto pb = std::make_shared<SessionAudioPrebuffer>(3, 4, 1, 1, 1, fake::fake_factory(world));  // 4 chunks
  ASSERT_EQ(pb->max_chunks(), 4);
  pb->start();
  auto s = world->wait_stream(0);
  for (int i = 0; i < 10; ++i) s->push(pcm_block(1, 1, static_cast<std::int16_t>(i)));
  ASSERT_TRUE(eventually([&] { return pb->capture_tail_cursor() == 10; }));
  EXPECT_EQ(seqs(*pb), range(6, 10));
  EXPECT_EQ(pb->dropped(), 6);
  EXPECT_EQ(std::string_view(*pb->stored_chunks().front().data), pcm_block(1, 1, 6));
  // Asked for again by number: only what is still held, in the order asked.
  std::vector<std::int64_t> held;
  for (const auto& c : pb->held_chunks({2, 9, 7, 12, 5, 6})) {
    held.push_back(c.seq);
    EXPECT_EQ(std::string_view(*c.data), pcm_block(1, 1, static_cast<std::int16_t>(c.seq)));
  }
  EXPECT_EQ(held, (std::vector<std::int64_t>{9, 7, 6}));
  pb->stop();
  EXPECT_TRUE(pb->held_chunks({9}).empty());
}

TEST_F(Fixture, DiscardStopAndEpochsKeepTheNumbering) {
  struct Case {
    const char* what;
    std::function<std::int64_t(SessionAudioPrebuffer&)> op;
    std::int64_t returned;
    std::vector<std::int64_t> left;
  };
  const std::vector<Case> cases = {
      {"discard 15", [](auto& pb) { pb.discard_before(15); return pb.capture_tail_cursor(); }, 20, range(15, 20)},
      {"discard 10", [](auto& pb) { pb.discard_before(10); return pb.capture_tail_cursor(); }, 20, range(10, 20)},
      {"discard 25", [](auto& pb) { pb.discard_before(25); return pb.capture_tail_cursor(); }, 20, {}},
      {"stop clearing", [](auto& pb) { return pb.stop_capture(true); }, 20, {}},
      {"resume at 15", [](auto& pb) { return pb.start_resume_epoch(15); }, 20, range(15, 20)},
      {"resume", [](auto& pb) { return pb.start_resume_epoch(); }, 20, range(10, 20)},
      {"new epoch", [](auto& pb) { return pb.start_new_epoch(); }, 20, {}},
  };
  for (const auto& c : cases) {
    world = std::make_shared<FakeDeviceWorld>();
    world->names[3] = "USB Mic";
    auto pb = make();
    pb->start();
    auto s = world->wait_stream(0);
    feed(*pb, *s, 0, 20);
    pb->discard_before(10);
    EXPECT_EQ(c.op(*pb), c.returned) << c.what;
    EXPECT_EQ(seqs(*pb), c.left) << c.what;
    // Whatever epoch runs next numbers on from 20.
    pb->start_resume_epoch();
    auto next = world->wait_stream(world->open_count() - 1);
    feed(*pb, *next, 500, 1);
    EXPECT_EQ(pb->stored_chunks().back().seq, 20) << c.what;
    pb->stop();
  }
}

TEST_F(Fixture, StopCaptureTwiceReturnsTheSameTail) {
  auto pb = make();
  pb->start();
  auto s = world->wait_stream(0);
  feed(*pb, *s, 0, 5);
  EXPECT_EQ(pb->stop_capture(false), 5);
  EXPECT_EQ(pb->stop_capture(false), 5);
  EXPECT_EQ(seqs(*pb), range(0, 5));
  EXPECT_EQ(world->terminated, 1);
}

TEST_F(Fixture, DeviceFailureIsRecordedOnceAndClearedByTheNextEpoch) {
  auto pb = make();
  pb->start();
  auto s = world->wait_stream(0);
  feed(*pb, *s, 0, 2);
  ::testing::internal::CaptureStderr();
  s->fail("Device unplugged");
  ASSERT_TRUE(eventually([&] { return pb->has_capture_error(); }));
  // The thread ends after writing its line.
  ASSERT_TRUE(eventually([&] { return !s->wait_reader_inside(0); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] capture device changed or became unavailable: Device unplugged\n");
  EXPECT_EQ(seqs(*pb), range(0, 2));
  pb->stop_capture(false);
  EXPECT_TRUE(pb->has_capture_error());
  pb->start_resume_epoch();
  EXPECT_FALSE(pb->has_capture_error());
  pb->stop();
}

TEST_F(Fixture, AReadFailingAfterTheStopIsNoDeviceFailure) {
  auto pb = make();
  pb->start();
  auto s = world->wait_stream(0);
  ASSERT_TRUE(s->wait_reader_inside(5));
  ::testing::internal::CaptureStderr();
  pb->request_capture_stop();
  pb->request_capture_stop();  // twice is harmless
  EXPECT_EQ(pb->stop_capture(false), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(pb->has_capture_error());
  pb->request_capture_stop();  // after the close: nothing to stop
}

TEST_F(Fixture, ARenamedDeviceFailsTheNextEpochWithoutAThread) {
  auto pb = make();
  pb->start();
  world->wait_stream(0);
  pb->stop_capture(false);
  world->names[3] = "usb mic";  // case counts
  const int terminated = world->terminated;
  try {
    pb->start_resume_epoch();
    FAIL() << "expected AudioDeviceUnavailable";
  } catch (const capture::AudioDeviceUnavailable& e) {
    EXPECT_STREQ(e.what(), "Audio device at index 3 changed from \"USB Mic\" to \"usb mic\"");
  }
  EXPECT_EQ(world->terminated, terminated + 1);
  EXPECT_EQ(world->open_count(), 1u);
  EXPECT_FALSE(pb->has_capture_error());
  // A missing index passes the layer's error through.
  world->names.erase(3);
  try {
    pb->start_resume_epoch();
    FAIL() << "expected the layer's error";
  } catch (const audio::AudioOsError& e) {
    EXPECT_STREQ(e.what(), "Invalid device index 3");
  }
}

TEST_F(Fixture, AReadBlockedPastTheJoinNeverAppendsAndItsStreamIsClosedOnlyOnceItLeaves) {
  auto pb = make();
  pb->start();
  auto old_stream = world->wait_stream(0);
  feed(*pb, *old_stream, 0, 2);
  old_stream->set_ignore_stop(true);  // a read that does not return on stop
  ASSERT_TRUE(old_stream->wait_reader_inside(5));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pb->stop_capture(false), 2);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 3.5);
  EXPECT_FALSE(old_stream->closed());  // the reader is still inside

  pb->start_resume_epoch();
  auto new_stream = world->wait_stream(1);
  feed(*pb, *new_stream, 50, 1);
  old_stream->release_late_block(pcm_block(kFrames, kChannels, 999));
  ASSERT_TRUE(eventually([&] { return old_stream->closed(); }));
  EXPECT_FALSE(old_stream->closed_while_reading());
  feed(*pb, *new_stream, 51, 1);
  EXPECT_EQ(seqs(*pb), range(0, 4));
  for (auto& c : pb->stored_chunks()) EXPECT_NE(std::string_view(*c.data), pcm_block(kFrames, kChannels, 999));
  pb->stop();
}

}  // namespace
