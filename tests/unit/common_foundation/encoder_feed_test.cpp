#include "common/encoder_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"

using namespace tirsano;
using namespace std::chrono_literals;
using common::EncoderFeed;

namespace {

constexpr std::int64_t kBytesPerSecond = 48000 * 2 * 2;
constexpr std::size_t kChunkBytes = 3840;  // 20 ms of it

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

TEST(EncoderFeed, PipeHoldsAboutTwoSecondsWithinTheSystemsBounds) {
  EXPECT_EQ(EncoderFeed::pipe_bytes(16000 * 2), 64u * 1024);      // the system's default, not less
  EXPECT_EQ(EncoderFeed::pipe_bytes(48000 * 2 * 2), 384000u);
  EXPECT_EQ(EncoderFeed::pipe_bytes(192000 * 8 * 2), 1024u * 1024);  // not more than a pipe may hold
  EXPECT_EQ(EncoderFeed::pipe_bytes(-1), 64u * 1024);
}

// Whatever the encoder does, a sender's chunk never waits on it: the first
// chunk it cannot take ends the feed, said once, and what it did take stays
// whole chunks in order, with nothing after the one it could not take.
TEST(EncoderFeed, TheEncoderNeverHoldsTheSender) {
  common::ignore_sigpipe();
  const tirsano::testing::TempDir dir("tirsano-feed");
  const std::string out = (dir / "out.raw").string();
  struct Case {
    const char* name;
    std::string script;
    std::size_t pipe_bytes;  // 0: the feed's own
    int chunks;
    const char* fault;  // a pattern; empty: none
  };
  const std::vector<Case> cases = {
      {"takes everything", "exec cat > '" + out + "'", 0, 100, ""},
      {"never reads", "exec sleep 30", 0, 1000, R"(fell behind at 2\.\d s of audio: its input was full)"},
      {"exits at once", "exit 1", 0, 50, R"(exited early with status 1 at 0\.0 s of audio)"},
      {"killed at once", "kill -KILL $$", 0, 50, R"(ended early by signal 9 at 0\.0 s of audio)"},
      // Reads only later, from a small pipe: what is in it by then is a run
      // of whole chunks and at most a part of the one that did not fit.
      {"reads late", "sleep 0.5; exec cat > '" + out + "'", 16 * 1024, 100,
       R"(fell behind at 0\.\d s of audio: its input was full)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out);
    auto child = encoder(c.script, c.pipe_bytes);
    if (std::string(c.name).find("at once") != std::string::npos) {
      ASSERT_TRUE(child->wait_for(5s).has_value());
    }
    EncoderFeed feed(child, kBytesPerSecond);
    tirsano::testing::StderrCapture err;
    std::string sent;
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < c.chunks; ++i) {
      const auto start = std::chrono::steady_clock::now();
      feed.append(chunk(i));
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      sent += chunk(i);
    }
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
    feed.close();
    EXPECT_EQ(feed.fault(), fault);
    if (c.script.find("cat") == std::string::npos) {
      (void)child->stop(2s);
      continue;
    }
    ASSERT_EQ(child->wait_for(10s).value_or(-100), 0);
    const std::string got = tirsano::testing::read_whole_file(out);
    if (!*c.fault) {
      EXPECT_EQ(got, sent);
    } else {
      const std::size_t whole = got.size() / kChunkBytes * kChunkBytes;
      EXPECT_GT(whole, 0u);
      EXPECT_LT(got.size(), whole + kChunkBytes);
      EXPECT_EQ(got, sent.substr(0, got.size()));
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
  closed.close();
  ASSERT_EQ(healthy->wait_for(5s).value_or(-100), 0);
  closed.check_exit();
  EXPECT_EQ(closed.fault(), std::nullopt);
}

}  // namespace
