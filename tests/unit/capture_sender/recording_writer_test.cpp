// Where the recording's writer, the capture store and the stop meet: the
// stop keeps its deadline whatever the sink does, the recording is an
// in-order prefix of what was captured, and a writer held past the store's
// bound ends the recording there, told once, with the store's memory bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/session_audio_prebuffer.h"
#include "recording/recording_lines.h"
#include "recording/encoder_feed.h"
#include "common/output.h"
#include "recording/pcm_tee.h"
#include "recording/recording_file.h"
#include "recording/recording_queue.h"
#include "recording/recording_stop.h"
#include "unit/capture_sender/recording_rig.h"
#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"

using namespace tirsano;

namespace recording_writer_test {

using recording_rig::Capture;
using recording_rig::Clock;
using recording_rig::eventually;
using recording_rig::HeldSink;
using recording_rig::kRate;
namespace fake = tirsano::testing;
using namespace std::chrono_literals;

TEST(RecordingWriter, TheStopKeepsItsDeadlineAndTheRecordingIsAnInOrderPrefix) {
  enum class SinkKind { held, slow, encoder_full };
  const struct {
    const char* name;
    SinkKind sink;
    bool later_stop;
  } cases[] = {
      {"a held disk, the deadline", SinkKind::held, false},
      {"a held disk, a later stop", SinkKind::held, true},
      {"a slow disk, the deadline", SinkKind::slow, false},
      {"a slow disk, a later stop", SinkKind::slow, true},
      {"an encoder that takes nothing, the deadline", SinkKind::encoder_full, false},
      {"an encoder that takes nothing, a later stop", SinkKind::encoder_full, true},
  };
  common::ignore_sigpipe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int second = kRate;  // a chunk a second: 32 KB
    Capture cap(60, second);
    auto disk = std::make_shared<HeldSink>(c.sink == SinkKind::slow ? 200ms : 0ms, c.sink == SinkKind::held);
    std::shared_ptr<common::ChildProcess> encoder;
    std::shared_ptr<recording::EncoderFeed> feed;
    std::shared_ptr<common::PcmSink> sink = disk;
    if (c.sink == SinkKind::encoder_full) {
      common::ChildOptions options;
      options.stdin_mode = common::ChildStream::Pipe;
      options.stdout_mode = common::ChildStream::Null;
      options.stdin_nonblocking = true;
      options.stdin_pipe_bytes = recording::EncoderFeed::pipe_bytes(kRate * 2);
      encoder = common::ChildProcess::spawn({"/bin/sh", "-c", "exec sleep 30"}, options);
      feed = std::make_shared<recording::EncoderFeed>(encoder, kRate * 2);
      sink = std::make_shared<recording::PcmTee>(std::vector<std::shared_ptr<common::PcmSink>>{feed, disk});
    }
    cap.pb->attach_recording(sink, nullptr);
    cap.feed(45, second);  // more than the encoder's queue and pipe hold
    if (c.sink == SinkKind::held) {
      ASSERT_TRUE(eventually([&] { return disk->entered() == 1; }));
    }

    common::Event later_stop;
    std::thread stopper;
    if (c.later_stop) stopper = std::thread([&] {
      std::this_thread::sleep_for(200ms);
      later_stop.set();
    });
    const auto started = Clock::now();
    const auto deadline = started + (c.later_stop ? 10s : 2s);
    fake::StderrCapture err;
    const capture::RecordingRemains left = cap.pb->record_what_remains(deadline, c.later_stop ? &later_stop : nullptr);
    const auto took = Clock::now() - started;
    if (stopper.joinable()) stopper.join();

    // A later stop leaves the writer only a moment; otherwise the deadline.
    EXPECT_LT(took, c.later_stop ? 5s : 3s);
    EXPECT_EQ(left.captured_bytes, static_cast<std::int64_t>(cap.captured.size()));
    const std::string recorded = disk->taken();
    EXPECT_TRUE(recorded == cap.captured.substr(0, recorded.size())) << "not an in-order prefix";
    EXPECT_EQ(recorded.size() % (second * 2), 0u);
    // Only a sink that takes audio at once gets all of it in time.
    EXPECT_EQ(left.whole, c.sink == SinkKind::encoder_full);
    if (c.sink == SinkKind::encoder_full) {
      EXPECT_EQ(recorded.size(), cap.captured.size());
      EXPECT_LT(feed->taken_seconds(), 45.0);
      encoder->kill();
      (void)encoder->wait_for(5s);
    }
    // Released, a writer left behind adds its held chunk and nothing more.
    disk->release();
    if (c.sink == SinkKind::held) {
      ASSERT_TRUE(eventually([&] { return !disk->taken().empty(); }));
    }
    // Time for a writer that went on to write more.
    std::this_thread::sleep_for(300ms);
    const std::string after = disk->taken();
    EXPECT_LE(after.size(), recorded.size() + second * 2);
    EXPECT_TRUE(after == cap.captured.substr(0, after.size()));
  }
}

// A writer held longer than the store keeps: the recording ends where the
// store let go the first chunk it had not written, said once with what the
// file holds; the store never holds more than its bound, nothing else
// queues, the timeline still counts every chunk, and the held write, once
// it returns, changes nothing.
TEST(RecordingWriter, AWriterHeldPastTheStoresBoundEndsTheRecordingThereToldOnce) {
  constexpr int tenth = kRate / 10;  // 10 chunks a second, 1 s kept
  const fake::TempDir dir("tirsano-writer");
  Capture cap(1, tenth);
  ASSERT_EQ(cap.pb->max_chunks(), 10);
  auto stop = std::make_shared<recording::RecordingStop>(kRate * 2);
  auto file = recording::RecordingFile::create((dir / "rec.wav").string(), kRate, 1, true, stop);
  stop->set_seal(recording::seal_of(file));
  auto disk = std::make_shared<HeldSink>(0ms, true, true, file);
  auto tk = engine::TimekeeperClient::start(kRate, 1);
  cap.pb->attach_recording(disk, tk, [file] { (void)file->finish(); }, stop);
  std::vector<std::string> lines;
  {
    fake::StderrCapture err;
    cap.feed(1, tenth);
    ASSERT_TRUE(eventually([&] { return disk->entered() == 1; }));
    for (int i = 0; i < 6; ++i) {
      if (i == 1) {
        EXPECT_TRUE(err.lines().empty()) << "told before the store let go an unwritten chunk";
      }
      cap.feed(i == 5 ? 4 : 5, tenth);
      EXPECT_LE(static_cast<std::int64_t>(cap.pb->stored_chunks().size()), cap.pb->max_chunks());
    }
    disk->release();
    const capture::RecordingRemains left = cap.pb->record_what_remains(Clock::now() + 5s);
    EXPECT_FALSE(left.whole);
    EXPECT_EQ(left.captured_bytes, static_cast<std::int64_t>(cap.captured.size()));
    lines = err.lines();
  }
  // The chunk held in the write reached the file after its end: not in it.
  ASSERT_TRUE(eventually([&] { return !disk->taken().empty(); }));
  EXPECT_EQ(stop->held_bytes(), 0);
  EXPECT_EQ(file->data_bytes(), 0);
  EXPECT_EQ(std::filesystem::file_size(file->path()), 44u);
  EXPECT_EQ(lines, std::vector<std::string>{recording::recording_held_line(0.0, 1)});
  EXPECT_EQ(tk->get_ms().frames_total, 30 * tenth);
}

// Once the recording stopped, audio the provider never got after that is
// not in it, whoever tells it: a resend's chunks the store let go too.
TEST(RecordingWriter, LossAfterTheRecordingStoppedIsNeverToldAsRecorded) {
  constexpr int tenth = kRate / 10;  // 10 chunks a second, 1 s kept
  Capture cap(1, tenth);
  auto disk = std::make_shared<HeldSink>(0ms, true);
  cap.pb->attach_recording(disk, nullptr);
  {
    fake::StderrCapture err;
    cap.feed(1, tenth);
    ASSERT_TRUE(eventually([&] { return disk->entered() == 1; }));
    cap.feed(12, tenth);
    // Nothing reached a file: it holds nothing.
    ASSERT_EQ(err.lines(), std::vector<std::string>{recording::recording_held_line(0.0, 1)});
  }
  // The run's resend finds chunks 1 and 2 gone; the run records audio.
  const engine::HeldChunks held = [](const std::vector<std::int64_t>&) {
    return std::vector<engine::ResendChunk>{};
  };
  const auto resend = engine::capture_resend({{1, tenth * 2}, {2, tenth * 2}}, held, kRate * 2, true,
                                             &cap.pb->unsent_teller());
  EXPECT_TRUE(resend->chunks().empty());
  EXPECT_EQ(cap.pb->unsent_teller().due(),
            std::vector<std::string>{engine::unsent_audio_line(tenth * 4, kRate * 2, false)});
  disk->release();
}

// A live pause drops what was sent, but never what the writer has not
// written yet.
TEST(RecordingWriter, APauseKeepsWhatTheWriterHasNotWritten) {
  constexpr int tenth = kRate / 10;
  Capture cap(60, tenth);
  auto disk = std::make_shared<HeldSink>(0ms, true);
  cap.pb->attach_recording(disk, nullptr);
  cap.feed(1, tenth);
  ASSERT_TRUE(eventually([&] { return disk->entered() == 1; }));
  cap.feed(4, tenth);
  cap.pb->discard_before(5);
  const auto kept = cap.pb->stored_chunks();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.front().seq, 1);
  disk->release();
  EXPECT_TRUE(cap.pb->record_what_remains(Clock::now() + 5s).whole);
  EXPECT_TRUE(disk->taken() == cap.captured) << disk->taken().size() << " of " << cap.captured.size();
}

// A sink without room holds the writer only while the store can keep what
// comes after; then each chunk goes in anyway (an encoder drops it and says
// so), so the recording goes on rather than stopping at the store's bound.
TEST(RecordingWriter, ASinkWithoutRoomHoldsTheWriterOnlyWithinTheStoresBound) {
  constexpr int tenth = kRate / 10;  // 10 chunks held, 1 kept free
  Capture cap(1, tenth);
  auto full = std::make_shared<HeldSink>(0ms, false, /*room=*/false);
  cap.pb->attach_recording(full, nullptr);
  std::vector<std::string> lines;
  {
    fake::StderrCapture err;
    for (int i = 0; i < 20; ++i) {
      cap.feed(1, tenth);
      // Held by the sink while the store keeps nine chunks after it.
      const std::size_t due = static_cast<std::size_t>(std::max(0, cap.fed - 9)) * tenth * 2;
      ASSERT_TRUE(eventually([&] { return full->taken().size() >= due; })) << i;
      EXPECT_LE(full->taken().size(), due + tenth * 2) << i;
    }
    // At the stop nothing more comes: it waits for room within its time,
    // then writes the rest.
    EXPECT_TRUE(cap.pb->record_what_remains(Clock::now() + 1s).whole);
    lines = err.lines();
  }
  EXPECT_TRUE(full->taken() == cap.captured) << full->taken().size() << " of " << cap.captured.size();
  EXPECT_EQ(lines, std::vector<std::string>{});
}

// The file run's hand-off: never waits, keeps its bound, and the writer
// takes it in order; past the bound the recording ends where the file
// stands, told once, and what the queue held is let go.
TEST(RecordingWriter, TheFileHandOffKeepsItsBoundAndItsOrder) {
  constexpr std::int64_t kBytesPerSecond = 100;  // 50 Hz mono: a flush a second
  const fake::TempDir dir("tirsano-writer");
  auto stop = std::make_shared<recording::RecordingStop>(kBytesPerSecond);
  auto file = recording::RecordingFile::create((dir / "rec.wav").string(), 50, 1, true, stop);
  stop->set_seal(recording::seal_of(file));
  auto queue = std::make_shared<recording::RecordingQueue>(kBytesPerSecond, 2, stop);  // 200 bytes held
  auto disk = std::make_shared<HeldSink>(0ms, false, true, file);
  recording::RecordingWriter writer(disk, queue, [file] { (void)file->finish(); });
  std::string handed;
  std::vector<std::string> lines;
  {
    fake::StderrCapture err;
    for (int i = 0; i < 34; ++i) {
      const std::string chunk(10, static_cast<char>('a' + i % 26));
      handed += chunk;
      if (i == 12) {
        // 1.2 s written, one second of it flushed: then the disk holds.
        ASSERT_TRUE(eventually([&] { return disk->entered() == 12; }));
        disk->hold();
      }
      queue->append(chunk);
      if (i == 12) {
        ASSERT_TRUE(eventually([&] { return disk->entered() == 13; }));
      }
    }
    // Every chunk was handed over while the writer is still held.
    EXPECT_EQ(disk->entered(), 13);
    EXPECT_TRUE(queue->stopped());
    disk->release();
    EXPECT_TRUE(writer.finish(Clock::now() + 5s));
    lines = err.lines();
  }
  EXPECT_EQ(queue->offered_bytes(), 340);
  // What the file held when the queue let go: its flushed second, not
  // what was gathered, held in the write or queued.
  EXPECT_EQ(lines, std::vector<std::string>{recording::recording_held_line(1.0, 2)});
  EXPECT_EQ(stop->held_bytes(), 100);
  EXPECT_EQ(file->data_bytes(), 100);
  EXPECT_EQ(std::filesystem::file_size(file->path()), 144u);
}

// A stop that reaches the recording's end after its deadline still lets a
// writer with nothing left to write end the file (its last flush and
// header); only a write the disk holds is left behind, a moment later.
TEST(RecordingWriter, AnIdleWriterEndsTheFileEvenPastItsDeadline) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a write held" : "idle");
    const fake::TempDir dir("tirsano-writer");
    auto file = recording::RecordingFile::create((dir / "rec.wav").string(), 50, 1);  // 100 bytes a second
    auto queue = std::make_shared<recording::RecordingQueue>(100, 60, nullptr);
    auto disk = std::make_shared<HeldSink>(0ms, false, true, file);
    std::atomic<bool> ended{false};
    recording::RecordingWriter writer(disk, queue, [file, &ended] { ended.store(file->finish()); });
    for (int i = 0; i < 15; ++i) queue->append(std::string(10, static_cast<char>('a' + i)));
    ASSERT_TRUE(eventually([&] { return disk->entered() == 15; }));
    if (held) {
      disk->hold();
      queue->append(std::string(10, 'z'));
      ASSERT_TRUE(eventually([&] { return disk->entered() == 16; }));
    }
    const auto started = Clock::now();
    EXPECT_EQ(writer.finish(started - 1s), !held);
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(ended.load(), !held);
    // Whole when idle: its gathered half second written at the end.
    if (held) {
      (void)file->seal();  // as the stop does for an abandoned writer
      disk->release();
      ASSERT_TRUE(eventually([&] { return disk->taken().size() == 160; }));
    }
    EXPECT_EQ(file->data_bytes(), held ? 100 : 150);
    EXPECT_EQ(std::filesystem::file_size(file->path()), held ? 144u : 194u);
  }
}

}  // namespace recording_writer_test
