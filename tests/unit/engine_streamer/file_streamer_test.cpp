#include "engine/file_streamer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <thread>

#include "recording/encoder_feed.h"
#include "unit/support/chunk_list.h"
#include "unit/support/output_capture.h"
#include "unit/support/pcm_sink_peer.h"
#include "unit/support/temp_dir.h"
#include "unit/support/wav_fixtures.h"
#include "unit/support/ws_peer.h"

namespace tirsano::engine {
namespace {

using namespace std::chrono_literals;
using testing::pattern_bytes;
using testing::StdoutCapture;
using testing::write_pattern_wav;
using testing::WsPeer;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool wait_until(Pred pred, std::chrono::duration<double> limit) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string joined(const std::vector<std::string>& chunks, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < chunks.size(); ++i) out += chunks[i];
  return out;
}

// The recorded chunks, each with how many standard-output lines had been
// printed when it was recorded.
struct RecordedChunks : testing::ChunkList {
  void append(std::string_view pcm) override {
    lines_before.push_back(out ? out->json_lines().size() : 0);
    ChunkList::append(pcm);
  }
  const StdoutCapture* out = nullptr;
  std::vector<std::size_t> lines_before;
};

// One file run: the control state, the recorded chunks and the clock are the
// run's; each `start` is one provider connection's streamer.
class FileStreamerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_streamer();
    set_wav_opener_for_tests(nullptr);
  }

  // Also makes its format the run's.
  std::string wav(int rate, int channels, std::int64_t frames) {
    const auto path = (dir_ / ("in_" + std::to_string(rate) + ".wav")).string();
    write_pattern_wav(path, rate, channels, frames);
    rate_ = rate;
    channels_ = channels;
    return path;
  }

  // Records into `sink` when given, else into frames_; nothing without
  // `record`.
  void start(const std::string& url, const std::string& path, bool record = true, bool keepalive = false,
             std::shared_ptr<common::PcmSink> sink = nullptr, std::shared_ptr<AudioResend> resend = nullptr) {
    ws_ = net::WebSocketConnection::connect(url);
    stop_ = std::make_shared<common::Event>();
    common::PcmSink* recording = record ? (sink ? sink.get() : &frames_) : nullptr;
    thread_ = common::start_background_thread(
        "stream", [ws = ws_, stop = stop_, path, recording, keepalive, control = control_, tk = tk_, sink,
                   rate = rate_, channels = channels_, resend] {
          stream_audio(ws, std::nullopt, rate, channels, recording, keepalive, stop, path, control, tk, resend);
        });
  }

  // Sets the connection's stop event and waits for the streamer.
  double stop_streamer() {
    if (!thread_) return 0;
    const auto begin = Clock::now();
    stop_->set();
    EXPECT_TRUE(thread_->join_for(2s));
    thread_.reset();
    if (ws_) ws_->close();
    return std::chrono::duration<double>(Clock::now() - begin).count();
  }

  std::vector<std::int64_t> progress_positions() const {
    std::vector<std::int64_t> out;
    for (auto& line : out_.json_lines())
      if (line.value("event", "") == "progress") out.push_back(line["current_ms"].get<std::int64_t>());
    return out;
  }

  testing::TempDir dir_{"tirsano-stream"};
  // The format the run started with.
  int rate_ = 16000;
  int channels_ = 1;
  StdoutCapture out_;
  std::shared_ptr<LiveControlState> control_ = std::make_shared<LiveControlState>("file");
  std::shared_ptr<TimekeeperClient> tk_;
  RecordedChunks frames_;
  std::shared_ptr<net::WebSocketConnection> ws_;
  std::shared_ptr<common::Event> stop_;
  std::shared_ptr<common::BackgroundThread> thread_;
};

TEST_F(FileStreamerTest, PacesTwentyMillisecondChunksWithProgressAndPausesAtTheEnd) {
  WsPeer peer;
  tk_ = TimekeeperClient::start(16000, 1);
  ASSERT_TRUE(tk_);
  const auto path = wav(16000, 1, 40000);  // 2.5 s
  start(peer.url("/sink"), path);
  ASSERT_TRUE(wait_until([&] { return control_->paused.load(); }, 6s));
  (void)peer.wait_log([](auto& rs) { return rs.size() >= 126; }, 2);  // open + 125 chunks
  const auto sent = peer.events("binary");
  ASSERT_EQ(sent.size(), 125u);
  for (auto& m : sent) EXPECT_EQ(m["len"], 640);
  const double span = sent.back()["t"].get<double>() - sent.front()["t"].get<double>();
  EXPECT_GE(span, 2.4);  // real time, not as fast as possible
  EXPECT_LE(span, 4.0);  // slack for a loaded machine; drift is measured by the benchmark
  EXPECT_TRUE(peer.events("text").empty());  // no end-of-audio message for a file

  std::this_thread::sleep_for(300ms);  // paused at the end: nothing more
  std::vector<std::int64_t> expected;
  for (int ms = 100; ms <= 2500; ms += 100) expected.push_back(ms);
  EXPECT_EQ(progress_positions(), expected);  // 2500 was printed: the end adds no line
  for (auto& line : out_.json_lines()) {
    EXPECT_EQ(line.dump(), common::ordered_json({{"event", "progress"},
                                                 {"current_ms", line["current_ms"]},
                                                 {"total_ms", 2500}})
                               .dump());
  }
  EXPECT_EQ(control_->current_ms.load(), 2500);
  EXPECT_EQ(control_->total_ms.load(), 2500);
  EXPECT_EQ(joined(frames_), pattern_bytes(0, 40000, 1));
  EXPECT_EQ(tk_->get_ms().current_ms, 2500);
  // Paused at the end, it looks at the stop every 50 ms: 0.36 s to end was
  // measured on two busy cores.
  EXPECT_LT(stop_streamer(), 1.0);
}

TEST_F(FileStreamerTest, WithoutARecordingTheWholeFileIsPlayedAndCounted) {
  WsPeer peer;
  tk_ = TimekeeperClient::start(16000, 1);
  ASSERT_TRUE(tk_);
  start(peer.url("/sink"), wav(16000, 1, 8000), /*record=*/false);  // 0.5 s
  ASSERT_TRUE(wait_until([&] { return control_->paused.load(); }, 3s));
  (void)peer.wait_log([](auto& rs) { return rs.size() >= 26; }, 2);  // open + 25 chunks
  EXPECT_EQ(peer.events("binary").size(), 25u);
  EXPECT_EQ(control_->current_ms.load(), 500);
  EXPECT_EQ(tk_->get_ms().current_ms, 500);
  const auto positions = progress_positions();
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.back(), 500);
  EXPECT_TRUE(frames_.empty());
}

TEST_F(FileStreamerTest, AProgressLineComesAfterTheRecordingOfWhatItReports) {
  WsPeer peer;
  frames_.out = &out_;
  start(peer.url("/sink"), wav(16000, 1, 24000));  // 1.5 s: one batch
  ASSERT_TRUE(wait_until([&] { return control_->paused.load(); }, 5s));
  stop_streamer();
  const auto positions = progress_positions();
  ASSERT_EQ(positions.size(), 15u);
  ASSERT_EQ(frames_.size(), 75u);
  for (std::size_t line = 0; line < positions.size(); ++line) {
    // 20 ms chunks: the line at p ms reports p / 20 chunks.
    const auto chunks = static_cast<std::size_t>(positions[line] / 20);
    EXPECT_LE(frames_.lines_before[chunks - 1], line) << "line " << positions[line];
  }
}

struct SeekCase {
  int rate;
  std::int64_t file_frames;
  std::int64_t seek_ms;
  std::int64_t position;
};

TEST_F(FileStreamerTest, SeekWhilePausedRepositionsAtOnceAndSendsNothing) {
  const SeekCase cases[] = {
      {44100, 88200, 1234, 1233},
      {16000, 32000, 1234, 1234},
      {16000, 32000, 99999, 2000},  // past the end: clamped
      // SEEK 99999999999999999999 saturates to the largest position: still the end.
      {48000, 96000, std::numeric_limits<std::int64_t>::max(), 2000},
  };
  WsPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    StdoutCapture out;
    control_ = std::make_shared<LiveControlState>("file");
    tk_ = TimekeeperClient::start(c.rate, 1);
    control_->paused = true;
    start(peer.url("/sink"), wav(c.rate, 1, c.file_frames));
    control_->request_seek(c.seek_ms);
    ASSERT_TRUE(wait_until([&] { return !out.lines().empty(); }, 1s));
    EXPECT_EQ(out.json_lines().front()["current_ms"], c.position);
    EXPECT_EQ(control_->current_ms.load(), c.position);
    // The clock holds the position in whole frames.
    EXPECT_EQ(tk_->get_ms().frames_total, std::llround(static_cast<double>(c.position) * c.rate / 1000.0));
    EXPECT_TRUE(control_->paused.load());
    EXPECT_FALSE(control_->pending_seek().has_value());
    // The same position again repositions without a new line.
    control_->request_seek(c.seek_ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(out.lines().size(), 1u);
    EXPECT_TRUE(frames_.empty());
    stop_streamer();
  }
  EXPECT_TRUE(peer.events("binary").empty());
}

// Each row: a file, where its call starts, the SEEKs applied while paused,
// whether it then plays to the end (and gets a RESUME there), and every
// progress line printed.
TEST_F(FileStreamerTest, ProgressLines) {
  struct Case {
    const char* name;
    int rate;
    std::int64_t frames;
    std::int64_t current_ms;  // where the call resumes
    std::vector<std::int64_t> seeks;
    bool play;
    bool resume_after_end;
    std::vector<std::int64_t> lines;
  };
  std::vector<std::int64_t> every_100ms;
  for (int ms = 100; ms <= 2500; ms += 100) every_100ms.push_back(ms);
  const Case cases[] = {
      {"2.5 s at 16 kHz: every 100 ms, nothing after the end", 16000, 40000, 0, {}, true, false, every_100ms},
      {"a last chunk shorter than the rest: the end's line follows", 16000, 3300, 0, {}, true, false,
       {100, 200, 206}},
      // 220-frame chunks: 1100 frames are 99.8 ms, truncated to 99, which is
      // 100 past the -1 of a new call.
      {"11025 Hz, and a RESUME at the end prints nothing", 11025, 2300, 0, {}, true, true, {99, 199, 208}},
      {"a call resuming at 5000 prints after its first chunk", 16000, 84800, 5000, {}, true, false,
       {5020, 5120, 5220, 5300}},
      {"SEEK 1234 at 44.1 kHz lands on frame 54419", 44100, 3 * 44100, 0, {1234}, false, false, {1233}},
      {"SEEK 1234 at 16 kHz, then to the position last printed", 16000, 32000, 0, {1234, 1234}, false, false,
       {1234}},
      {"SEEK beyond the end", 16000, 16000, 0, {5000}, false, false, {1000}},
      {"SEEK during a pause, then RESUME", 16000, 24000, 0, {1234}, true, false, {1234, 1334, 1434, 1500}},
  };
  WsPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutCapture out;
    control_ = std::make_shared<LiveControlState>("file");
    control_->current_ms = c.current_ms;
    control_->paused = !c.seeks.empty();
    const std::int64_t total_ms = c.frames * 1000 / c.rate;
    start(peer.url("/sink"), wav(c.rate, 1, c.frames));
    for (auto seek : c.seeks) {
      control_->request_seek(seek);
      ASSERT_TRUE(wait_until([&] { return !control_->pending_seek(); }, 1s));
      std::this_thread::sleep_for(100ms);
    }
    if (c.play) {
      control_->paused = false;
      const auto at_end = [&] { return control_->paused.load() && control_->current_ms.load() == total_ms; };
      ASSERT_TRUE(wait_until(at_end, std::chrono::milliseconds(total_ms + 3000)));
      if (c.resume_after_end) {
        std::this_thread::sleep_for(100ms);
        control_->paused = false;
        ASSERT_TRUE(wait_until(at_end, 1s));
      }
    }
    std::this_thread::sleep_for(150ms);
    stop_streamer();
    std::vector<std::int64_t> lines;
    for (auto& line : out.json_lines()) {
      EXPECT_EQ(line["total_ms"], total_ms);
      lines.push_back(line["current_ms"].get<std::int64_t>());
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(FileStreamerTest, ResumeAfterSeekPlaysFromTheNewFrame) {
  WsPeer peer;
  control_->paused = true;
  start(peer.url("/sink"), wav(44100, 1, 3 * 44100));
  control_->request_seek(1234);
  ASSERT_TRUE(wait_until([&] { return control_->current_ms.load() == 1233; }, 1s));
  control_->paused = false;
  ASSERT_TRUE(wait_until([&] { return progress_positions().size() >= 2; }, 3s));
  stop_streamer();
  // 54419 = 1234 ms at 44.1 kHz, truncated; chunks of 882 frames.
  EXPECT_EQ(frames_[0], pattern_bytes(54419, 882, 1));
  const auto positions = progress_positions();
  EXPECT_EQ(positions[0], 1233);
  EXPECT_EQ(positions[1], (54419 + 5 * 882) * 1000 / 44100);  // the first 100 ms on
}

TEST_F(FileStreamerTest, SeekPastTheEndWhilePlayingPauses) {
  WsPeer peer;
  start(peer.url("/sink"), wav(16000, 1, 16000));
  ASSERT_TRUE(wait_until([&] { return control_->current_ms.load() >= 60; }, 2s));
  control_->request_seek(5000);
  ASSERT_TRUE(wait_until([&] { return control_->paused.load(); }, 1s));
  const auto sent = frames_.size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(frames_.size(), sent);
  EXPECT_EQ(progress_positions().back(), 1000);
  EXPECT_EQ(control_->current_ms.load(), 1000);
}

TEST_F(FileStreamerTest, ShortLastChunkAndResumeAfterTheEnd) {
  WsPeer peer;
  // 11025 Hz: chunks of 220 frames; 2300 frames leave a last chunk of 100.
  start(peer.url("/sink"), wav(11025, 1, 2300));
  // The end's line follows the pause it sets: paused, the line may still be
  // on its way. Three lines: two progress lines and the end's.
  ASSERT_TRUE(wait_until([&] { return control_->paused.load() && out_.lines().size() >= 3; }, 3s));
  ASSERT_EQ(frames_.size(), 11u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(frames_[i].size(), 440u);
  EXPECT_EQ(frames_.back().size(), 200u);
  auto lines = out_.json_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["current_ms"], 208);  // 2300 frames = 208.6 ms
  EXPECT_EQ(lines.back()["total_ms"], 208);
  EXPECT_EQ(progress_positions(), (std::vector<std::int64_t>{99, 199, 208}));  // 5 chunks: 1100 frames = 99.8 ms

  // RESUME without a seek: the end again at once, no new line, nothing sent.
  const auto count = lines.size();
  control_->paused = false;
  ASSERT_TRUE(wait_until([&] { return control_->paused.load(); }, 1s));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(out_.lines().size(), count);
  EXPECT_EQ(frames_.size(), 11u);
}

TEST_F(FileStreamerTest, FailedSendIsNeitherRecordedNorCountedAndTheNextStreamerResumes) {
  WsPeer peer;
  tk_ = TimekeeperClient::start(16000, 1);
  const auto path = wav(16000, 1, 64000);  // 4 s
  start(peer.url("/sink?close_after=10"), path);
  ASSERT_TRUE(thread_->join_for(3s));  // the send after the peer's close ends it
  thread_.reset();
  const auto first = frames_.size();
  EXPECT_GE(first, 10u);
  EXPECT_LT(first, 20u);
  EXPECT_EQ(control_->current_ms.load(), static_cast<std::int64_t>(first) * 20);
  EXPECT_EQ(tk_->get_ms().current_ms, static_cast<std::int64_t>(first) * 20);

  // The next connection's streamer carries on from the last chunk sent.
  start(peer.url("/sink"), path);
  const auto target = static_cast<std::int64_t>(first + 6) * 20;
  ASSERT_TRUE(wait_until([&] { return control_->current_ms.load() >= target; }, 3s));
  stop_streamer();
  EXPECT_EQ(joined(frames_), pattern_bytes(0, static_cast<std::int64_t>(frames_.size()) * 320, 1));
  EXPECT_EQ(tk_->get_ms().current_ms, static_cast<std::int64_t>(frames_.size()) * 20);
  // A resuming call prints right after its first chunk.
  const auto positions = progress_positions();
  const auto resumed = std::find(positions.begin(), positions.end(), static_cast<std::int64_t>(first + 1) * 20);
  EXPECT_NE(resumed, positions.end());
}

TEST_F(FileStreamerTest, ChunksALostConnectionNeverDeliveredGoFirstReadAgainFromTheFile) {
  testing::PcmSinkPeer peer;
  tk_ = TimekeeperClient::start(16000, 1);
  ASSERT_TRUE(tk_);
  const auto path = wav(16000, 1, 64000);  // 4 s
  // The last connection played the first second, and its TCP delivered
  // none of it.
  control_->current_ms = 1000;
  std::vector<ResendChunk> lost;
  for (std::int64_t frame = 0; frame < 16000; frame += 320) lost.push_back({frame, 640, nullptr});
  auto resend = std::make_shared<AudioResend>(std::move(lost));
  start(peer.url("/sink"), path, true, false, nullptr, resend);
  ASSERT_TRUE(wait_until([&] { return control_->current_ms.load() >= 1200; }, 5s));
  stop_streamer();

  const auto played = static_cast<std::int64_t>(frames_.size()) * 320;
  EXPECT_EQ(peer.payload(1), pattern_bytes(0, 16000 + played, 1));
  EXPECT_EQ(resend->sent(), 50u);
  // Played, recorded and counted once: only what followed them is recorded,
  // counted, and moves the position and its lines.
  EXPECT_EQ(joined(frames_), pattern_bytes(16000, played, 1));
  EXPECT_EQ(tk_->get_ms().frames_total, played);
  const auto positions = progress_positions();
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.front(), 1020);
  // Sent as fast as they are read (paced, the fifty would span 0.98 s):
  // playback does not stall behind them.
  const auto binaries = peer.events(1, "binary");
  ASSERT_GE(binaries.size(), 50u);
  EXPECT_LT(binaries[49]["t"].get<double>() - binaries[0]["t"].get<double>(), 0.8);
}

TEST_F(FileStreamerTest, StopWhilePausedEndsAtOnce) {
  WsPeer peer;
  control_->paused = true;
  start(peer.url("/sink"), wav(16000, 1, 16000));
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(stop_streamer(), 0.5);
  EXPECT_TRUE(out_.lines().empty());
  EXPECT_TRUE(frames_.empty());
  EXPECT_TRUE(peer.events("binary").empty());
}

TEST_F(FileStreamerTest, FileThatDoesNotOpenIsReportedWhileTheKeepaliveRuns) {
  WsPeer peer;
  start(peer.url("/sink"), (dir_ / "missing.wav").string(), true, /*keepalive=*/true);
  ASSERT_TRUE(thread_->join_for(1s));
  auto lines = out_.json_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "FileOpenError");
  EXPECT_EQ(lines[0]["message"].get<std::string>().rfind("Failed to open audio file: ", 0), 0u);
  ASSERT_TRUE(wait_until([&] { return !peer.events("text").empty(); }, 7s));
  EXPECT_EQ(peer.events("text")[0]["text"], R"({"type": "keepalive"})");
  EXPECT_TRUE(peer.events("binary").empty());
}

TEST_F(FileStreamerTest, SampleFormatOtherThanPcm16IsRefused) {
  WsPeer peer;
  const auto path = (dir_ / "float.wav").string();
  write_pattern_wav(path, 16000, 1, 1600, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  start(peer.url("/sink"), path);
  ASSERT_TRUE(thread_->join_for(1s));
  auto lines = out_.json_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "FileOpenError");
  EXPECT_TRUE(peer.events("binary").empty());
}

TEST_F(FileStreamerTest, AFileThatNoLongerHasTheRunsFormatIsRefused) {
  const struct {
    int rate;
    int channels;
    const char* now;
  } cases[] = {
      {48000, 2, "48000 Hz with 2 channels"},
      {16000, 2, "16000 Hz with 2 channels"},
      {44100, 1, "44100 Hz with 1 channel"},
  };
  WsPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    StdoutCapture out;
    // The run started on a 16 kHz mono file; another stands at its path now.
    const auto path = (dir_ / "swapped.wav").string();
    write_pattern_wav(path, c.rate, c.channels, c.rate);
    start(peer.url("/sink"), path);
    ASSERT_TRUE(thread_->join_for(1s));
    thread_.reset();
    ws_->close();
    EXPECT_EQ(out.lines(), std::vector<std::string>{R"({"error": "FileOpenError", "message": "Failed to open audio file: )" +
                                                     path + ": " + c.now +
                                                     R"(, where the run streams 16000 Hz with 1 channel"})"});
  }
  EXPECT_TRUE(peer.events("binary").empty());
  EXPECT_TRUE(frames_.empty());
}

// Fails after a number of good reads, like a disk error or memory running out.
class FailingReader : public common::WavReader {
 public:
  FailingReader(std::unique_ptr<common::WavReader> inner, int good_reads, std::function<void()> fail)
      : inner_(std::move(inner)), good_reads_(good_reads), fail_(std::move(fail)) {
    sample_rate_ = inner_->sample_rate();
    channels_ = inner_->channels();
    total_frames_ = inner_->total_frames();
  }
  void read_frames(std::int64_t frames, std::string& out) override {
    if (good_reads_-- <= 0) fail_();
    inner_->read_frames(frames, out);
  }
  void set_pos(std::int64_t frame) override { inner_->set_pos(frame); }

 private:
  std::unique_ptr<common::WavReader> inner_;
  int good_reads_;
  std::function<void()> fail_;
};

TEST_F(FileStreamerTest, AnyFailureMidStreamIsReported) {
  const struct {
    std::function<void()> fail;
    const char* line;
  } cases[] = {
      {[] { throw common::WavError("Input/output error"); },
       R"({"error": "FileOpenError", "message": "Failed to read audio file: Input/output error"})"},
      {[] { throw std::bad_alloc(); },
       R"({"error": "FileOpenError", "message": "Failed to read audio file: std::bad_alloc"})"},
  };
  WsPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    StdoutCapture out;
    frames_.clear();
    control_ = std::make_shared<LiveControlState>("file");
    set_wav_opener_for_tests([fail = c.fail](const std::string& path) {
      return std::make_unique<FailingReader>(common::WavReader::open(path), 1, fail);
    });
    // 16 channels: 25 chunks of 10240 bytes fit in one read.
    start(peer.url("/sink"), wav(16000, 16, 32000));
    ASSERT_TRUE(thread_->join_for(2s));
    thread_.reset();
    ws_->close();
    const auto lines = out.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_EQ(frames_.size(), 25u);  // the one good read
  }
}

TEST_F(FileStreamerTest, LiveEncoderTakesTheRecording) {
  WsPeer peer;
  const auto out_path = (dir_ / "encoded.raw").string();
  common::ChildOptions options;
  options.stdin_mode = common::ChildStream::Pipe;
  options.stdout_mode = common::ChildStream::Null;
  options.stderr_mode = common::ChildStream::Null;
  options.stdin_nonblocking = true;
  std::shared_ptr<common::ChildProcess> encoder =
      common::ChildProcess::spawn({"/bin/sh", "-c", "exec cat > \"$0\"", out_path}, options);
  auto feed = std::make_shared<recording::EncoderFeed>(encoder, 16000 * 2 * 2);
  start(peer.url("/sink"), wav(16000, 2, 8000), true, false, feed);
  ASSERT_TRUE(wait_until([&] { return control_->paused.load(); }, 3s));
  stop_streamer();
  EXPECT_TRUE(feed->close(std::chrono::steady_clock::now() + 2s));
  ASSERT_TRUE(encoder->wait_for(2s).has_value());
  EXPECT_EQ(feed->fault(), std::nullopt);
  EXPECT_TRUE(frames_.empty());
  EXPECT_EQ(testing::read_whole_file(out_path), pattern_bytes(0, 8000, 2));
}

}  // namespace
}  // namespace tirsano::engine
