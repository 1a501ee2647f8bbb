#include "common/line_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/output.h"
#include "unit/support/temp_dir.h"

namespace tirsano::common {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = LineWriter::Outcome;
using Patience = LineWriter::Patience;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A pipe of `pages` pages whose reader the test plays.
class Pipe {
 public:
  explicit Pipe(int pages) {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    EXPECT_GE(::fcntl(fds_[1], F_SETPIPE_SZ, pages * PIPE_BUF), 0);
  }
  ~Pipe() {
    close_reader();
    ::close(fds_[1]);
  }
  int writer() const { return fds_[1]; }
  // What is in the pipe now, up to `most` bytes, without waiting for more.
  std::string drain(std::size_t most = SIZE_MAX) {
    std::string out;
    const int flags = ::fcntl(fds_[0], F_GETFL);
    ::fcntl(fds_[0], F_SETFL, flags | O_NONBLOCK);
    char buf[PIPE_BUF];
    for (ssize_t n; out.size() < most && (n = ::read(fds_[0], buf, std::min(sizeof buf, most - out.size()))) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    ::fcntl(fds_[0], F_SETFL, flags);
    return out;
  }
  // Fills what poll() counts as room (a page a write), as a reader that
  // stopped leaves it.
  void fill() {
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string page(PIPE_BUF, 'f');
    while (::write(fds_[1], page.data(), page.size()) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, flags);
  }
  void close_reader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string notice(std::uint64_t n) { return "dropped " + std::to_string(n); }

TEST(LineWriter, AStoppedReaderCostsOneBriefWaitThenLinesAreDroppedAndCounted) {
  Pipe pipe(1);
  LineWriter writer(pipe.writer(), Patience::brief, notice);
  pipe.fill();
  auto start = Clock::now();
  EXPECT_EQ(writer.write_line("one"), Outcome::dropped);
  EXPECT_GE(seconds_since(start), 0.09);
  start = Clock::now();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(writer.write_line("more"), Outcome::dropped);
  EXPECT_LT(seconds_since(start), 0.5);

  // Once the reader makes room, the count comes first, then the line.
  (void)pipe.drain();
  EXPECT_EQ(writer.write_line("back"), Outcome::written);
  EXPECT_EQ(writer.write_line("next"), Outcome::dropped);  // one page: full again until read
  EXPECT_EQ(pipe.drain(), "dropped 1001\nback\n");
  EXPECT_EQ(writer.write_line("after"), Outcome::written);
  EXPECT_EQ(pipe.drain(), "dropped 1\nafter\n");
}

TEST(LineWriter, ALongLineThatRunsOutOfRoomIsFinishedBeforeAnyOtherLine) {
  Pipe pipe(2);
  LineWriter writer(pipe.writer(), Patience::brief, notice);
  const std::string long_line(2 * PIPE_BUF + 100, 'x');
  // Two pages go in; the rest waits for the reader, and so does every
  // other line.
  EXPECT_EQ(writer.write_line(long_line), Outcome::started);
  EXPECT_EQ(writer.write_line("short"), Outcome::dropped);
  std::string read = pipe.drain();
  EXPECT_EQ(read, std::string(2 * PIPE_BUF, 'x'));
  EXPECT_EQ(writer.write_line("later"), Outcome::written);
  read += pipe.drain();
  EXPECT_EQ(read, long_line + "\ndropped 1\nlater\n");
}

TEST(LineWriter, FinishTellsTheCountWhenTheReaderCatchesUp) {
  Pipe pipe(1);
  LineWriter writer(pipe.writer(), Patience::brief, notice);
  pipe.fill();
  EXPECT_EQ(writer.write_line("lost"), Outcome::dropped);
  (void)pipe.drain();
  writer.finish();
  EXPECT_EQ(pipe.drain(), "dropped 1\n");
  writer.finish();  // told once
  EXPECT_EQ(pipe.drain(), "");
}

TEST(LineWriter, HoldingWaitsForASlowReaderUntilReleased) {
  Pipe pipe(1);
  LineWriter writer(pipe.writer(), Patience::hold);
  pipe.fill();
  // A slow reader: the line waits for it and is not lost.
  auto slow = std::async(std::launch::async, [&] { return writer.write_line("caption"); });
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  EXPECT_EQ(pipe.drain(PIPE_BUF), std::string(PIPE_BUF, 'f'));
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(slow.get(), Outcome::written);
  EXPECT_EQ(pipe.drain(), "caption\n");

  // A reader that stopped: the waiting line is let go by the release.
  pipe.fill();
  auto stuck = std::async(std::launch::async, [&] { return writer.write_line("held"); });
  EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const auto released = Clock::now();
  writer.stop_holding();
  ASSERT_EQ(stuck.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(seconds_since(released), 1.0);
  EXPECT_EQ(stuck.get(), Outcome::dropped);
  EXPECT_EQ(writer.write_line("later"), Outcome::dropped);
  EXPECT_EQ(writer.take_dropped(), 2u);
  EXPECT_EQ(writer.take_dropped(), 0u);
  EXPECT_EQ(pipe.drain(), std::string(PIPE_BUF, 'f'));
}

// A line the reader must have waits for it up to its own time, not the
// brief wait other lines get (nor none, when the reader is known to lag),
// and no longer once its cancel is set. Written whole or not at all.
TEST(LineWriter, ALongerWaitHoldsALineUntilItsTimeOrItsCancel) {
  const struct {
    const char* name;
    std::optional<double> until_s;      // the line's own time, from the start
    std::optional<double> reader_at_s;  // when the reader reads again
    std::optional<double> cancel_at_s;
    Outcome outcome;
    double took_min_s, took_max_s;
  } cases[] = {
      {"the reader is back in time", 3.0, 0.6, std::nullopt, Outcome::written, 0.55, 2.0},
      {"the reader never comes back", 0.8, std::nullopt, std::nullopt, Outcome::dropped, 0.75, 1.6},
      {"cancelled while waiting", 10.0, std::nullopt, 0.4, Outcome::dropped, 0.35, 1.4},
      {"no time of its own: as any line", std::nullopt, 0.6, std::nullopt, Outcome::dropped, 0.0, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe(1);
    LineWriter writer(pipe.writer(), Patience::brief);
    pipe.fill();
    // A reader already known to lag gets no wait at all from other lines.
    EXPECT_EQ(writer.write_line("lost"), Outcome::dropped);
    Event cancel;
    const auto start = Clock::now();
    auto at = [&](double s) {
      return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    std::thread reader([&] {
      if (c.cancel_at_s) {
        std::this_thread::sleep_until(at(*c.cancel_at_s));
        cancel.set();
      }
      if (!c.reader_at_s) return;
      std::this_thread::sleep_until(at(*c.reader_at_s));
      (void)pipe.drain(PIPE_BUF);
    });
    LongerWait longer{.until = std::nullopt, .cancel = &cancel};
    if (c.until_s) longer.until = at(*c.until_s);
    EXPECT_EQ(writer.write_line("must have", longer), c.outcome);
    const double took = seconds_since(start);
    reader.join();
    EXPECT_GE(took, c.took_min_s);
    EXPECT_LT(took, c.took_max_s);
    std::string read = pipe.drain();
    read.erase(0, read.find_first_not_of('f'));
    EXPECT_EQ(read, c.outcome == Outcome::written ? "must have\n" : "");
  }
}

// While lines still wait for the reader as long as it takes, a line with a
// time of its own does too; released, it waits on to its own time.
TEST(LineWriter, ALongerWaitOutlastsTheRelease) {
  Pipe pipe(1);
  LineWriter writer(pipe.writer(), Patience::hold);
  pipe.fill();
  const auto start = Clock::now();
  auto line = std::async(std::launch::async, [&] {
    return writer.write_line("must have", {.until = start + std::chrono::milliseconds(1500)});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  writer.stop_holding();
  EXPECT_EQ(line.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  (void)pipe.drain(PIPE_BUF);
  ASSERT_EQ(line.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(line.get(), Outcome::written);
  EXPECT_LT(seconds_since(start), 1.4);
  EXPECT_EQ(pipe.drain(), "must have\n");
}

// A line waits for another line's turn only as it would wait for room: as
// long as it takes while lines hold, else its own brief wait, even behind a
// line that waits longer for the reader (the sign-in after a stop).
TEST(LineWriter, ALineWaitsForAnotherOnlyAsLongAsItWouldWaitForRoom) {
  const struct {
    const char* name;
    Patience patience;
    double first_until_s;  // the first line's own time (0: none), from the start
    double reader_at_s;    // when the reader reads again, and from then on
    Outcome second;
    double second_min_s, second_max_s;  // how long the second line takes, from when it is asked
    std::string read;                   // what the reader finds, a third line later
  } cases[] = {
      {"after the stop, behind a line that waits longer", Patience::brief, 3.0, 2.5, Outcome::dropped, 0.0, 0.8,
       "one\ndropped 1\nthree\n"},
      {"while lines hold, behind a held line", Patience::hold, 0.0, 1.0, Outcome::written, 0.6, 5.0,
       "one\ntwo\nthree\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe(1);
    LineWriter writer(pipe.writer(), c.patience, notice);
    pipe.fill();
    const auto start = Clock::now();
    auto at = [&](double s) {
      return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    // The reader, back at its time, reads all that comes until told.
    std::string read;
    Event reader_done;
    std::thread reader([&] {
      std::this_thread::sleep_until(at(c.reader_at_s));
      while (!reader_done.wait(std::chrono::milliseconds(20))) read += pipe.drain();
      read += pipe.drain();
    });
    LongerWait longer;
    if (c.first_until_s > 0) longer.until = at(c.first_until_s);
    auto first = std::async(std::launch::async, [&] { return writer.write_line("one", longer); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto asked = Clock::now();
    auto second = std::async(std::launch::async, [&] {
      const Outcome outcome = writer.write_line("two");
      return std::make_pair(outcome, seconds_since(asked));
    });
    const bool first_ready = first.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const bool second_ready = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    writer.stop_holding();  // whatever happened, no writer is left waiting
    EXPECT_TRUE(first_ready && second_ready);
    EXPECT_EQ(first.get(), Outcome::written);
    const auto [outcome, took] = second.get();
    EXPECT_EQ(outcome, c.second);
    EXPECT_GE(took, c.second_min_s);
    EXPECT_LT(took, c.second_max_s);
    EXPECT_EQ(writer.write_line("three"), Outcome::written);
    reader_done.set();
    reader.join();
    read.erase(0, read.find_first_not_of('f'));
    EXPECT_EQ(read, c.read);
  }
}

// Standard output after the stop: a line the shell must have counts as
// delivered only when it went out whole. One whose start went out, its rest
// kept for the reader, was not delivered (yet it reaches the reader whole,
// before any later line).
TEST(PrintJsonLineDelivered, OnlyAWholeLineCounts) {
  Pipe pipe(2);
  set_stdout_fd_for_tests(pipe.writer());
  struct Restore {
    ~Restore() { set_stdout_fd_for_tests(-1); }
  } restore;
  release_stdout();
  const ordered_json small = {{"event", "small"}};
  const ordered_json large = {{"event", "large"}, {"text", std::string(2 * PIPE_BUF, 'y')}};
  const std::string small_line = dumps_line(small) + "\n";
  const std::string large_line = dumps_line(large) + "\n";
  const struct {
    const char* name;
    bool full;  // the reader left no room
    const ordered_json& value;
    bool delivered;
    std::string read_then;  // what the reader finds once it reads, a small line later
  } cases[] = {
      {"room for all of it", false, small, true, small_line + small_line},
      {"room for its start", false, large, false, large_line + small_line},
      {"no room", true, small, false, small_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.full) pipe.fill();
    EXPECT_EQ(print_json_line_delivered(c.value), c.delivered);
    std::string read = pipe.drain();
    if (c.full) read.erase(0, read.find_first_not_of('f'));
    EXPECT_TRUE(print_json_line(small));
    read += pipe.drain();
    EXPECT_EQ(read, c.read_then);
  }
}

TEST(LineWriter, AClosedReaderIsAFailureNotASignal) {
  ignore_sigpipe();
  for (const Patience patience : {Patience::hold, Patience::brief}) {
    Pipe pipe(1);
    LineWriter writer(pipe.writer(), patience);
    pipe.close_reader();
    EXPECT_EQ(writer.write_line("gone"), Outcome::failed);
  }
}

TEST(LineWriter, ARegularFileTakesEveryLineWhole) {
  std::string path = tirsano::testing::temp_pattern("tirsano-line-writer");
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::unlink(path.c_str());
  LineWriter writer(fd, Patience::brief, notice);
  const std::string long_line(5 * PIPE_BUF + 7, 'y');
  EXPECT_EQ(writer.write_line("first"), Outcome::written);
  EXPECT_EQ(writer.write_line(long_line), Outcome::written);
  std::string read(6 * PIPE_BUF, '\0');
  const ssize_t n = ::pread(fd, read.data(), read.size(), 0);
  ASSERT_GT(n, 0);
  read.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(read, "first\n" + long_line + "\n");
  ::close(fd);
}

}  // namespace
}  // namespace tirsano::common
