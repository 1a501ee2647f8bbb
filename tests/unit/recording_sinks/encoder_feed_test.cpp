#include "recording/encoder_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <unistd.h>

#include "recording/pcm_tee.h"
#include "recording/recording_file.h"
#include "recording/recording_stop.h"

#include "unit/support/ffprobe.h"
#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"
#include "unit/support/wav_fixtures.h"

using namespace tirsano;
using namespace std::chrono_literals;
using recording::EncoderFeed;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kBytesPerSecond = 48000 * 2 * 2;
constexpr std::size_t kChunkBytes = 3840;  // 20 ms of it
// More than the pipe and the queue hold together.
constexpr int kOverflowChunks = 1700;

// A child reading stdin as the live encoder does, through a pipe of the
// size the feed asks for.
std::shared_ptr<common::ChildProcess> encoder(const std::string& script, std::size_t pipe_bytes = 0) {
  common::ChildOptions options;
  options.stdin_mode = common::ChildStream::Pipe;
  options.stdout_mode = common::ChildStream::Null;
  options.stderr_mode = common::ChildStream::Null;
  options.stdin_nonblocking = true;
  options.stdin_pipe_bytes = pipe_bytes ? pipe_bytes : EncoderFeed::pipe_bytes(kBytesPerSecond);
  return common::ChildProcess::spawn({"/bin/sh", "-c", script}, options);
}

// Chunk `n`: each byte holds its number, so order and gaps show.
std::string chunk(int n) { return std::string(kChunkBytes, static_cast<char>('a' + n % 26)); }

TEST(EncoderFeed, PipeAndQueueHoldTheirSecondsWithinBoundsInBytes) {
  EXPECT_EQ(EncoderFeed::pipe_bytes(16000 * 2), 64u * 1024);      // the system's default, not less
  EXPECT_EQ(EncoderFeed::pipe_bytes(48000 * 2 * 2), 384000u);
  EXPECT_EQ(EncoderFeed::pipe_bytes(192000 * 8 * 2), 1024u * 1024);  // not more than a pipe may hold
  EXPECT_EQ(EncoderFeed::pipe_bytes(-1), 64u * 1024);
  EXPECT_EQ(EncoderFeed::queue_bytes(16000 * 2), 960000u);
  EXPECT_EQ(EncoderFeed::queue_bytes(48000 * 2 * 2), 5760000u);
  EXPECT_EQ(EncoderFeed::queue_bytes(48000 * 8 * 2), 23040000u);
  EXPECT_EQ(EncoderFeed::queue_bytes(192000 * 8 * 2), 32u * 1024 * 1024);  // less time, not more memory
  EXPECT_EQ(EncoderFeed::queue_bytes(-1), 64u * 1024);
}

// Whatever the encoder does, a sender's chunk never waits on it. What the
// pipe cannot take waits in memory and reaches the encoder whole and in
// order; a queue that fills, or an encoder that is gone, ends the feed,
// said once, and what the encoder took is then the stream's start, with
// nothing after it.
TEST(EncoderFeed, TheEncoderNeverHoldsTheSender) {
  common::ignore_sigpipe();
  const tirsano::testing::TempDir dir("tirsano-feed");
  const std::string out = (dir / "out.raw").string();
  // Made once every chunk was appended: a reader that waits for it reads
  // too late however long the appends take on a busy machine.
  const std::string appended = (dir / "appended").string();
  struct Case {
    const char* name;
    std::string script;
    std::size_t pipe_bytes;  // 0: the feed's own
    int chunks;
    const char* fault;  // a pattern; empty: none
  };
  const std::vector<Case> cases = {
      {"takes everything", "exec cat > '" + out + "'", 0, 100, ""},
      // 20 s of audio at once through a pipe of 85 ms, read only later.
      {"reads late", "sleep 0.5; exec cat > '" + out + "'", 16 * 1024, 1000, ""},
      {"never reads", "exec sleep 30", 0, kOverflowChunks, R"(fell behind at 2\.\d s of audio: its input was full)"},
      {"reads too late", "until [ -e '" + appended + "' ]; do sleep 0.05; done; exec cat > '" + out + "'", 16 * 1024,
       kOverflowChunks,
       R"(fell behind at 0\.\d s of audio: its input was full)"},
      {"exits at once", "exit 1", 0, 50, R"(exited early with status 1 at 0\.0 s of audio)"},
      {"killed at once", "kill -KILL $$", 0, 50, R"(ended early by signal 9 at 0\.0 s of audio)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out);
    std::filesystem::remove(appended);
    auto child = encoder(c.script, c.pipe_bytes);
    if (std::string(c.name).find("at once") != std::string::npos) {
      ASSERT_TRUE(child->wait_for(5s).has_value());
    }
    EncoderFeed feed(child, kBytesPerSecond);
    tirsano::testing::StderrCapture err;
    std::string sent;
    auto slowest = Clock::duration::zero();
    for (int i = 0; i < c.chunks; ++i) {
      const auto start = Clock::now();
      feed.append(chunk(i));
      slowest = std::max(slowest, Clock::now() - start);
      sent += chunk(i);
    }
    std::ofstream{appended};
    // A write that waited for the late reader would take most of its 0.5 s;
    // a busy machine may still hold any one append for a moment.
    EXPECT_LT(slowest, 300ms);
    const auto fault = feed.fault();
    const auto lines = err.lines();
    if (!*c.fault) {
      EXPECT_EQ(fault, std::nullopt);
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_TRUE(fault);
      EXPECT_TRUE(std::regex_match(*fault, std::regex(c.fault))) << *fault;
      EXPECT_EQ(lines, std::vector<std::string>{"[warn] live audio encoder " + *fault + "; it is fed no more audio"});
    }
    EXPECT_EQ(feed.close(Clock::now() + 10s), !*c.fault);
    EXPECT_EQ(feed.fault(), fault);
    EXPECT_EQ(err.lines().size(), lines.size());
    if (c.script.find("cat") == std::string::npos) {
      (void)child->stop(2s);
      continue;
    }
    ASSERT_EQ(child->wait_for(10s).value_or(-100), 0);
    const std::string got = tirsano::testing::read_whole_file(out);
    EXPECT_EQ(static_cast<double>(got.size()), std::round(feed.taken_seconds() * kBytesPerSecond));
    if (!*c.fault) {
      EXPECT_TRUE(got == sent);
    } else {
      EXPECT_GT(got.size(), 0u);
      EXPECT_LT(got.size(), sent.size());
      EXPECT_TRUE(got == sent.substr(0, got.size()));
    }
  }
}

// An encoder that exits while no audio comes (a live pause) is found by a
// look at it, told once, and fed nothing after.
TEST(EncoderFeed, AnExitBetweenChunksIsFoundByALook) {
  common::ignore_sigpipe();
  auto child = encoder("read line; exit 3");
  EncoderFeed feed(child, kBytesPerSecond);
  feed.append(std::string(kBytesPerSecond / 2 - 1, 'x') + "\n");
  ASSERT_TRUE(child->wait_for(5s).has_value());
  tirsano::testing::StderrCapture err;
  feed.check_exit();
  feed.check_exit();
  feed.append(chunk(0));
  EXPECT_EQ(feed.fault(), "exited early with status 3 at 0.5 s of audio");
  EXPECT_EQ(err.lines(), std::vector<std::string>{
                             "[warn] live audio encoder exited early with status 3 at 0.5 s of audio; it is fed no "
                             "more audio"});
  // A feed closed whole is not a fault, whatever the encoder does next.
  auto healthy = encoder("exec cat > /dev/null");
  EncoderFeed closed(healthy, kBytesPerSecond);
  closed.append(chunk(1));
  EXPECT_TRUE(closed.close(Clock::now() + 5s));
  ASSERT_EQ(healthy->wait_for(5s).value_or(-100), 0);
  closed.check_exit();
  EXPECT_EQ(closed.fault(), std::nullopt);
}

// A capture backlog of 5 s delivered at once, while FFmpeg has not yet
// read anything, is encoded whole: the file plays for those 5 s.
TEST(EncoderFeed, ABurstIsEncodedWhole) {
  common::ignore_sigpipe();
  const tirsano::testing::TempDir dir("tirsano-feed-burst");
  const std::string out = (dir / "burst.m4a").string();
  auto child = encoder("sleep 0.3; exec ffmpeg -v error -y -f s16le -ar 48000 -ac 2 -i pipe:0 -c:a aac '" + out + "'");
  EncoderFeed feed(child, kBytesPerSecond);
  tirsano::testing::StderrCapture err;
  const std::string pcm = tirsano::testing::pattern_bytes(0, kChunkBytes / 4, 2);
  for (int i = 0; i < 250; ++i) feed.append(pcm);
  EXPECT_TRUE(feed.close(Clock::now() + 20s));
  ASSERT_EQ(child->wait_for(20s).value_or(-100), 0);
  EXPECT_EQ(feed.fault(), std::nullopt);
  EXPECT_TRUE(err.lines().empty());
  EXPECT_EQ(feed.taken_seconds(), 5.0);
  EXPECT_NEAR(tirsano::testing::probe(out).duration_s, 5.0, 0.1);
}

// A close drains what is queued only until its deadline, or until its
// cancel is set; the rest is dropped and the pipe closed, and saying why
// is the caller's (the feed itself had no fault).
TEST(EncoderFeed, TheDrainEndsByItsDeadlineOrItsCancel) {
  common::ignore_sigpipe();
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    std::optional<std::chrono::milliseconds> cancel_after;
  };
  const std::vector<Case> cases = {
      {"deadline", 300ms, std::nullopt},
      {"cancel", 10000ms, 200ms},
      {"cancelled before", 10000ms, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = encoder("exec sleep 30");
    EncoderFeed feed(child, kBytesPerSecond);
    for (int i = 0; i < 250; ++i) feed.append(chunk(i));
    const auto cancel = std::make_shared<common::Event>();
    std::shared_ptr<common::BackgroundThread> canceller;
    // Before the canceller starts its count: the cancel comes no sooner.
    const auto start = Clock::now();
    if (c.cancel_after == 0ms) cancel->set();
    if (c.cancel_after > 0ms) {
      canceller = common::start_background_thread("cancel", [cancel, after = *c.cancel_after] {
        std::this_thread::sleep_for(after);
        cancel->set();
      });
    }
    EXPECT_FALSE(feed.close(start + c.deadline, cancel.get()));
    const auto took = Clock::now() - start;
    if (canceller) {
      EXPECT_TRUE(canceller->join_for(5s));
    }
    EXPECT_GE(took, std::min(c.deadline, c.cancel_after.value_or(c.deadline)));
    EXPECT_LT(took, 3s);
    EXPECT_EQ(feed.fault(), std::nullopt);
    EXPECT_LT(feed.taken_seconds(), 5.0);
    (void)child->stop(2s);
  }
}

// A feed that goes away with audio still queued closes the encoder's input
// all the same: the encoder is not left waiting for more.
TEST(EncoderFeed, AFeedGoneClosesTheInput) {
  common::ignore_sigpipe();
  auto child = encoder("sleep 0.3; exec cat > /dev/null");
  {
    EncoderFeed feed(child, kBytesPerSecond);
    for (int i = 0; i < 250; ++i) feed.append(chunk(i));
  }
  EXPECT_EQ(child->wait_for(5s).value_or(-100), 0);
}

}  // namespace

namespace {

std::mutex g_write_mutex;
std::condition_variable g_write_changed;
bool g_write_held = false;
int g_writes_waiting = 0;
ssize_t held_write(int fd, const void* data, size_t size) {
  {
    std::unique_lock lock(g_write_mutex);
    ++g_writes_waiting;
    g_write_changed.notify_all();
    g_write_changed.wait(lock, [] { return !g_write_held; });
    --g_writes_waiting;
  }
  return ::write(fd, data, size);
}

// Beside the WAV, the one fact of where the recording stopped counts what
// the live encoder was fed, which its file holds: a WAV write the disk
// held leaves the WAV shorter, and the chunk that write held back never
// reaches the encoder once the recording stopped.
TEST(EncoderFeed, BesideTheWavTheStopCountsWhatTheEncodersFileHolds) {
  const tirsano::testing::TempDir dir("tirsano-beside");
  auto stop = std::make_shared<recording::RecordingStop>(kBytesPerSecond);
  auto wav = recording::RecordingFile::create((dir / "rec.wav").string(), 48000, 2, false, stop);
  auto feed = std::make_shared<EncoderFeed>(encoder("cat > /dev/null"), kBytesPerSecond);
  stop->set_seal(recording::seal_beside_encoder(wav, feed));
  recording::PcmTee tee(std::vector<std::shared_ptr<common::PcmSink>>{wav, feed});
  {
    std::lock_guard lock(g_write_mutex);
    g_write_held = true;
  }
  recording::set_recording_write_for_tests(held_write);
  // A second of audio fills the WAV's first write, which the disk holds.
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) tee.append(chunk(i));
  });
  {
    std::unique_lock lock(g_write_mutex);
    ASSERT_TRUE(g_write_changed.wait_for(lock, 5s, [] { return g_writes_waiting > 0; }));
  }
  const std::int64_t fed = feed->fed_bytes();
  tirsano::testing::StderrCapture err;
  (void)stop->stop([](double seconds) { return "stopped at " + std::to_string(seconds); });
  const auto held = stop->held_bytes();
  {
    std::lock_guard lock(g_write_mutex);
    g_write_held = false;
  }
  g_write_changed.notify_all();
  writer.join();
  recording::set_recording_write_for_tests(nullptr);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, fed);
  EXPECT_EQ(fed, 49 * static_cast<std::int64_t>(kChunkBytes));
  EXPECT_EQ(feed->fed_bytes(), fed);
  EXPECT_EQ(wav->data_bytes(), 0);
  EXPECT_EQ(err.lines(), std::vector<std::string>{"stopped at " + std::to_string(static_cast<double>(fed) / kBytesPerSecond)});
  EXPECT_TRUE(feed->close(Clock::now() + 5s));
}

}  // namespace
