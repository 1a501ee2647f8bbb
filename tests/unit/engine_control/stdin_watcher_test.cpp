#include "engine/stdin_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "common/env.h"
#include "common/json_output.h"
#include "common/output.h"
#include "fake_prebuffer.h"

namespace tirsano::engine {
namespace {

using testing::FakePrebuffer;
using common::Event;

// Cases name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct Expect {
  bool stop = false;
  bool paused = false;
  std::optional<std::int64_t> seek_ms;
  bool live_pause = false;
  bool live_resume = false;
  std::optional<std::string> token;
  int capture_stops = 0;
};

struct LineCase {
  const char* name;
  std::string source;
  std::string line;
  Expect expect;
};

// A failure shows the line as the reader got it, not the bytes of the case.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.source << " input, line " << ::testing::PrintToString(c.line);
}

class StdinLineTest : public ::testing::TestWithParam<LineCase> {
 protected:
  void SetUp() override { common::env_unset("SUPABASE_ACCESS_TOKEN"); }
  void TearDown() override { common::env_unset("SUPABASE_ACCESS_TOKEN"); }
};

TEST_P(StdinLineTest, AppliesLineByPrecedence) {
  const LineCase& c = GetParam();
  Event shutdown;
  LiveControlState control(c.source);
  auto prebuffer = std::make_shared<FakePrebuffer>();
  control.set_audio_prebuffer(prebuffer);

  auto result = _apply_stdin_line(c.line, shutdown, control);

  EXPECT_EQ(result == StdinLineResult::stop, c.expect.stop);
  EXPECT_EQ(shutdown.is_set(), c.expect.stop);
  EXPECT_EQ(control.paused.load(), c.expect.paused);
  EXPECT_EQ(control.pending_seek(), c.expect.seek_ms);
  EXPECT_EQ(control.live_pause_requested.load(), c.expect.live_pause);
  EXPECT_EQ(control.live_resume_requested.load(), c.expect.live_resume);
  EXPECT_EQ(common::env_get("SUPABASE_ACCESS_TOKEN"), c.expect.token);
  EXPECT_EQ(prebuffer->stop_calls.load(), c.expect.capture_stops);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, StdinLineTest,
    ::testing::Values(
        LineCase{"auth", "computer", "AUTH abc", {.token = "abc"}},
        LineCase{"auth_spaces", "computer", "AUTH    abc   ", {.token = "abc"}},
        LineCase{"auth_stop_is_token", "combined", "AUTH __STOP__", {.token = "__STOP__"}},
        LineCase{"auth_empty_token", "computer", "AUTH    ", {}},
        LineCase{"auth_without_space", "computer", "AUTH", {}},
        LineCase{"stop", "computer", "__STOP__", {.stop = true}},
        LineCase{"stop_inside", "microphone", "xx__STOP__yy", {.stop = true}},
        LineCase{"stop_beats_seek", "file", "SEEK __STOP__", {.stop = true}},
        LineCase{"stop_beats_pause", "computer", "PAUSE __STOP__", {.stop = true}},
        LineCase{"stop_combined_stops_capture", "combined", "__STOP__", {.stop = true, .capture_stops = 1}},
        LineCase{"pause", "file", "PAUSE", {.paused = true}},
        LineCase{"pause_padded_cr", "file", " PAUSE\r", {.paused = true}},
        LineCase{"pause_live_input_too", "computer", "PAUSE", {.paused = true}},
        LineCase{"pause_lower_case", "file", "pause", {}},
        LineCase{"pause_extra_letter", "file", "PAUSED", {}},
        LineCase{"resume", "file", "RESUME", {}},
        LineCase{"live_pause", "computer", "LIVE_PAUSE", {.live_pause = true, .capture_stops = 1}},
        LineCase{"live_pause_file_ignored", "file", "LIVE_PAUSE", {}},
        LineCase{"live_resume", "microphone", "LIVE_RESUME", {.live_resume = true}},
        LineCase{"live_resume_file_ignored", "file", "LIVE_RESUME", {}},
        LineCase{"seek", "file", "SEEK 1500", {.seek_ms = 1500}},
        LineCase{"seek_padded", "file", "SEEK    1500  ", {.seek_ms = 1500}},
        LineCase{"seek_plus", "file", "SEEK +1500", {.seek_ms = 1500}},
        LineCase{"seek_negative", "file", "SEEK -5", {.seek_ms = 0}},
        LineCase{"seek_zero", "file", "SEEK 0", {.seek_ms = 0}},
        LineCase{"seek_huge_saturates", "file", "SEEK 99999999999999999999999", {.seek_ms = INT64_MAX}},
        LineCase{"seek_fraction", "file", "SEEK 1.5", {}},
        LineCase{"seek_two_numbers", "file", "SEEK 12 34", {}},
        LineCase{"seek_letters", "file", "SEEK abc", {}},
        LineCase{"seek_exponent", "file", "SEEK 1e3", {}},
        LineCase{"seek_sign_only", "file", "SEEK -", {}},
        LineCase{"seek_without_space", "file", "SEEK", {}},
        LineCase{"empty", "computer", "", {}},
        LineCase{"unknown", "computer", "HELLO", {}},
        LineCase{"bad_utf8_pause", "file", "PAUSE\xff", {}},
        LineCase{"bad_utf8_token", "computer", "AUTH a\xffz", {.token = "a\xEF\xBF\xBDz"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StdinLine, LivePauseWritesFlagsInOrderAndResumeKeepsPause) {
  Event shutdown;
  LiveControlState control("computer");
  _apply_stdin_line("LIVE_RESUME", shutdown, control);
  EXPECT_TRUE(control.live_resume_requested);
  EXPECT_FALSE(control.live_pause_requested);
  // A later pause clears a resume nobody consumed.
  _apply_stdin_line("LIVE_PAUSE", shutdown, control);
  EXPECT_TRUE(control.live_pause_requested);
  EXPECT_FALSE(control.live_resume_requested);
  // Resume does not withdraw the pause request; the mode consumes both.
  _apply_stdin_line("LIVE_RESUME", shutdown, control);
  EXPECT_TRUE(control.live_pause_requested);
  EXPECT_TRUE(control.live_resume_requested);
}

TEST(StdinLine, LivePauseBeforeCaptureStartsOnlySetsFlags) {
  Event shutdown;
  LiveControlState control("combined");
  EXPECT_EQ(_apply_stdin_line("LIVE_PAUSE", shutdown, control), StdinLineResult::keep_reading);
  EXPECT_TRUE(control.live_pause_requested);
}

TEST(StdinLine, FailingCaptureStopOnLivePauseIsDroppedAndFlagsStay) {
  Event shutdown;
  LiveControlState control("microphone");
  auto prebuffer = std::make_shared<FakePrebuffer>();
  prebuffer->fail_stop = true;
  control.set_audio_prebuffer(prebuffer);
  EXPECT_EQ(_apply_stdin_line("LIVE_PAUSE", shutdown, control), StdinLineResult::keep_reading);
  EXPECT_TRUE(control.live_pause_requested);
  EXPECT_FALSE(shutdown.is_set());
}

// Runs the reader over a pipe on this thread; returns what it wrote on
// standard error.
std::string run_reader(const std::string& input, Event& shutdown, LiveControlState& control,
                       Event* later_stop = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Input larger than the pipe's buffer needs a writer of its own; the reader
  // may stop early, and the writer then meets a closed pipe.
  common::ignore_sigpipe();
  std::thread writer([&input, fd = fds[1]] {
    (void)common::write_all_fd(fd, input);
    ::close(fd);
  });
  ::testing::internal::CaptureStderr();
  stdin_stop_watcher(shutdown, control, fds[0], later_stop);
  std::string err = ::testing::internal::GetCapturedStderr();
  ::close(fds[0]);
  writer.join();
  return err;
}

TEST(StdinWatcher, LastLineWithoutLineFeedCountsAndEndOfInputStopsQuietly) {
  Event shutdown;
  LiveControlState control("file");
  std::string err = run_reader("PAUSE\nSEEK 250", shutdown, control);
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_TRUE(control.paused);
  EXPECT_EQ(control.pending_seek(), 250);
  EXPECT_EQ(err, "");
}

TEST(StdinWatcher, LinesAfterStopAreNeverRead) {
  common::env_unset("SUPABASE_ACCESS_TOKEN");
  Event shutdown;
  LiveControlState control("file");
  std::string err = run_reader("__STOP__\nAUTH late\nPAUSE\n", shutdown, control);
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_FALSE(control.paused);
  EXPECT_EQ(common::env_get("SUPABASE_ACCESS_TOKEN"), std::nullopt);
  EXPECT_EQ(err, "[shutdown] stop requested via stdin\n");
}

// Asked for, the reader stays after the stop for a second "__STOP__" only:
// the end of input (a shell closing the pipe after its stop, or after a
// signal's) is no second stop, and no other command is applied. After a
// signal's stop, the first "__STOP__" is the second stop.
TEST(StdinWatcher, ASecondStopIsALaterStop) {
  const std::string first = "[shutdown] stop requested via stdin\n";
  const std::string again = "[shutdown] stop requested again via stdin: the save's waits end now\n";
  const struct {
    const char* name;
    std::string input;
    bool later;
    std::string err;
    bool signalled = false;  // a signal stopped the run before
  } cases[] = {
      {"second_stop", "__STOP__\nPAUSE\nAUTH late\n__STOP__\nSEEK 5\n", true, first + again},
      {"second_stop_without_feed", "__STOP__\n__STOP__", true, first + again},
      {"end_of_input_after_stop", "__STOP__\nPAUSE\n", false, first},
      {"end_of_input_only", "PAUSE\n", false, ""},
      {"end_of_input_after_a_signal_stop", "", false, "", true},
      {"stop_after_a_signal_stop", "__STOP__\nSEEK 5\n", true, again, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::env_unset("SUPABASE_ACCESS_TOKEN");
    Event shutdown;
    Event later;
    LiveControlState control("file");
    if (c.signalled) shutdown.set();
    // The save takes every setting of the stop after the first for a later
    // stop: the run's stop is set once, by whichever came first.
    int stops = 0;
    const auto counted = shutdown.subscribe([&stops] { ++stops; });
    const std::string err = run_reader(c.input, shutdown, control, &later);
    EXPECT_TRUE(shutdown.is_set());
    EXPECT_EQ(later.is_set(), c.later);
    EXPECT_EQ(stops, c.signalled ? 0 : 1);
    EXPECT_EQ(control.paused.load(), c.input == "PAUSE\n");
    EXPECT_EQ(control.pending_seek(), std::nullopt);
    EXPECT_EQ(common::env_get("SUPABASE_ACCESS_TOKEN"), std::nullopt);
    EXPECT_EQ(err, c.err);
  }
}

// A line as long as `bytes`: `command` padded with spaces (which trimming
// removes) to that length.
std::string padded(const std::string& command, std::size_t bytes) {
  return command + std::string(bytes - command.size(), ' ');
}

TEST(StdinWatcher, LinesOverTheBoundAreSkippedToTheirLineFeed) {
  const std::string warn = "[warn] standard-input line over 64 KiB skipped\n";
  const std::size_t max = MAX_STDIN_LINE_BYTES;
  const struct {
    const char* name;
    std::string input;
    bool paused;
    std::optional<std::int64_t> seek_ms;
    std::string err;
  } cases[] = {
      {"at_bound_applies", padded("PAUSE", max) + "\n", true, std::nullopt, ""},
      {"last_line_at_bound_applies", padded("PAUSE", max), true, std::nullopt, ""},
      {"over_bound_skipped_then_next_applies", padded("PAUSE", max + 1) + "\nSEEK 5\n", false, 5, warn},
      {"stop_inside_long_line_skipped", padded("__STOP__", 3 * max) + "\nSEEK 7\nPAUSE\n", true, 7, warn},
      {"one_warning_per_long_line", padded("PAUSE", max + 1) + "\n" + padded("PAUSE", 5 * max) + "\nSEEK 9", false,
       9, warn + warn},
      {"long_last_line_without_feed_skipped", "SEEK 3\n" + padded("PAUSE", 2 * max), false, 3, warn},
      {"crlf_counts_toward_bound", padded("PAUSE", max) + "\r\n", false, std::nullopt, warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event shutdown;
    LiveControlState control("file");
    const std::string err = run_reader(c.input, shutdown, control);
    EXPECT_TRUE(shutdown.is_set());  // by the end of input, not by a skipped stop
    EXPECT_EQ(control.paused.load(), c.paused);
    EXPECT_EQ(control.pending_seek(), c.seek_ms);
    EXPECT_EQ(err, c.err);
  }
}

// A writer may put a byte-order mark before its first line; a mark anywhere
// else is part of the line.
TEST(StdinWatcher, AByteOrderMarkBeforeTheFirstLineIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    const char* name;
    std::string input;
    bool paused;
    std::optional<std::int64_t> seek_ms;
  } cases[] = {
      {"before_pause", bom + "PAUSE\nSEEK 5\n", true, 5},
      {"before_a_last_line_without_feed", bom + "PAUSE", true, std::nullopt},
      {"before_seek", bom + "SEEK 40\r\n", false, 40},
      {"on_a_later_line_kept", "SEEK 1\n" + bom + "PAUSE\n", false, 1},
      {"only_one_mark_skipped", bom + bom + "PAUSE\n", false, std::nullopt},
      {"after_a_skipped_first_line_kept", std::string(MAX_STDIN_LINE_BYTES + 1, ' ') + "\n" + bom + "PAUSE\n", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event shutdown;
    LiveControlState control("file");
    (void)run_reader(c.input, shutdown, control);
    EXPECT_TRUE(shutdown.is_set());
    EXPECT_EQ(control.paused.load(), c.paused);
    EXPECT_EQ(control.pending_seek(), c.seek_ms);
  }
}

TEST(StdinWatcher, StopAfterAHugeLineStillStops) {
  Event shutdown;
  LiveControlState control("file");
  const std::string err = run_reader(std::string(64 << 20, 'x') + "\n__STOP__\nPAUSE\n", shutdown, control);
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_FALSE(control.paused);  // read no further than the stop
  EXPECT_EQ(err, "[warn] standard-input line over 64 KiB skipped\n[shutdown] stop requested via stdin\n");
}

TEST(StdinWatcher, ReadFailureStopsTheRunWithOneLine) {
  Event shutdown;
  LiveControlState control("computer");
  // Reading a directory fails (EISDIR), like a broken standard input.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ::testing::internal::CaptureStderr();
  stdin_stop_watcher(shutdown, control, fd);
  std::string err = ::testing::internal::GetCapturedStderr();
  ::close(fd);
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_EQ(err, "[shutdown] stdin watcher error; stopping\n");
}

TEST(StdinWatcher, FailingCaptureStopOnStopEndsReaderWithErrorLine) {
  Event shutdown;
  LiveControlState control("combined");
  auto prebuffer = std::make_shared<FakePrebuffer>();
  prebuffer->fail_stop = true;
  control.set_audio_prebuffer(prebuffer);
  std::string err = run_reader("__STOP__\n", shutdown, control);
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_EQ(prebuffer->stop_calls.load(), 1);
  EXPECT_EQ(err, "[shutdown] stop requested via stdin\n[shutdown] stdin watcher error; stopping\n");
}

// The reader as the shell drives it: a separate process, commands through a
// pipe on its real standard input.
class StdinProcess {
 public:
  explicit StdinProcess(std::vector<std::string> args) {
    std::vector<std::string> argv{ENGINE_CONTROL_PROBE, "stdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    common::ChildOptions options;
    options.stdin_mode = common::ChildStream::Pipe;
    std::vector<std::string> env;
    for (auto& entry : common::env_block()) {
      if (entry.rfind("SUPABASE_ACCESS_TOKEN=", 0) != 0) env.push_back(entry);
    }
    options.env = env;
    child_ = common::ChildProcess::spawn(argv, options);
  }
  ~StdinProcess() {
    if (child_) child_->stop(std::chrono::seconds(2));
  }
  void send(const std::string& data) { ASSERT_EQ(child_->try_write_stdin(data), common::StdinWrite::taken); }
  void close_input() { child_->close_stdin(); }

  // The probe's JSON line, or none when it does not arrive within `timeout`.
  std::optional<common::ordered_json> result(std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    if (out.find('\n') == std::string::npos) return std::nullopt;
    return common::ordered_json::parse(out.substr(0, out.find('\n')));
  }
  std::optional<int> exit_status() { return child_->wait_for(std::chrono::seconds(5)); }

 private:
  std::unique_ptr<common::ChildProcess> child_;
};

TEST(StdinWatcherProcess, CommandsThroughPipeThenEndOfInputStops) {
  StdinProcess probe({"file"});
  probe.send("AUTH tok-1\r\n PAUSE \nSEEK +1500\nLIVE_PAUSE\nRESUME\nPAUSE\n");
  // Still running while the pipe is open.
  EXPECT_EQ(probe.result(std::chrono::milliseconds(300)), std::nullopt);
  probe.close_input();
  auto out = probe.result(std::chrono::seconds(10));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)["stopped"], true);
  EXPECT_EQ((*out)["paused"], true);
  EXPECT_EQ((*out)["seek_ms"], 1500);
  EXPECT_EQ((*out)["live_pause_requested"], false);
  EXPECT_EQ((*out)["token"], "tok-1");
  EXPECT_EQ(probe.exit_status(), 0);
}

TEST(StdinWatcherProcess, StopLineStopsWhileInputStaysOpen) {
  StdinProcess probe({"combined", "with-prebuffer"});
  probe.send("LIVE_PAUSE\nAUTH __STOP__\nplease __STOP__ now\nAUTH late\n");
  auto out = probe.result(std::chrono::seconds(10));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)["stopped"], true);
  EXPECT_EQ((*out)["live_pause_requested"], true);
  EXPECT_EQ((*out)["token"], "__STOP__");
  // Once for LIVE_PAUSE, once for the stop of combined input.
  EXPECT_EQ((*out)["capture_stop_calls"], 2);
}

TEST(StdinWatcherProcess, InvalidUtf8DoesNotStopTheRun) {
  StdinProcess probe({"microphone", "with-prebuffer"});
  probe.send(std::string("\xff\xfe\xc3\n\x80 LIVE_RESUME\nLIVE_RESUME\n"));
  EXPECT_EQ(probe.result(std::chrono::milliseconds(300)), std::nullopt);
  probe.send("__STOP__\n");
  auto out = probe.result(std::chrono::seconds(10));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)["live_resume_requested"], true);
  EXPECT_EQ((*out)["capture_stop_calls"], 0);
}

TEST(StdinWatcherProcess, EmptyInputStopsAtOnce) {
  StdinProcess probe({"computer"});
  probe.close_input();
  auto out = probe.result(std::chrono::seconds(10));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)["stopped"], true);
  EXPECT_EQ((*out)["paused"], false);
}

}  // namespace
}  // namespace tirsano::engine
