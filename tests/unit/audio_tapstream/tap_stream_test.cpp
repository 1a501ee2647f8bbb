#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "audio/audio_errors.h"
#include "audio/tap_stream.h"
#include "common/env.h"
#include "common/output.h"

using namespace tirsano::audio;
using namespace tirsano::common;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kFakeTap = std::string(TIRSANO_FIXTURES_DIR) + "/audio_tap/fake_audio_tap.py";

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Each test gets its own folder, the fake helper, and our standard error
// captured in a file so forwarded lines can be checked.
class TapStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ignore_sigpipe();
    dir_ = fs::temp_directory_path() / ("tapstream-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    env_set("TIRSANO_AUDIO_TAP_PATH", kFakeTap);
    std::fflush(stderr);
    saved_stderr_ = ::dup(2);
    FILE* f = std::fopen((dir_ / "stderr.txt").c_str(), "w");
    ::dup2(fileno(f), 2);
    std::fclose(f);
  }
  void TearDown() override {
    ::dup2(saved_stderr_, 2);
    ::close(saved_stderr_);
    env_unset("TIRSANO_AUDIO_TAP_PATH");
    env_unset("FAKE_TAP_PLAN");
    fs::remove_all(dir_);
  }
  void plan(const std::string& json) { env_set("FAKE_TAP_PLAN", json); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::string captured_stderr() const { return slurp(dir_ / "stderr.txt"); }

  // The text of the error `fn` throws; "" when it returns.
  template <typename Fn>
  static std::string error_of(Fn fn) {
    try {
      fn();
    } catch (const AudioOsError& e) {
      return e.what();
    }
    return "";
  }

  fs::path dir_;
  int saved_stderr_ = -1;
};

TEST_F(TapStreamTest, ReadsWholeFramesAcrossShortPipeReads) {
  std::string first(1000, '\x11'), second(3096, '\x22');
  plan(R"([{"args_to": ")" + path("args") + R"("}, {"pcm_bytes": 1000, "value": 17}, {"sleep": 0.2},
           {"pcm_bytes": 3096, "value": 34}, {"pcm_bytes": 2048, "value": 51}])");
  TapStream stream(48000.9, 2, 512);
  EXPECT_EQ(stream.read(0), "");
  EXPECT_EQ(stream.read(1024), first + second);
  EXPECT_EQ(slurp(path("args")), R"(["capture", "--rate", "48000", "--channels", "2"])");
  EXPECT_EQ(stream.read(512, false), std::string(2048, '\x33'));
  EXPECT_TRUE(stream.is_active());
  stream.close();
  EXPECT_FALSE(stream.is_active());
  EXPECT_TRUE(stream.is_stopped());
}

// A reader that gives up when the chunk is late gets the whole frames read
// so far; the bytes of a frame begun come first in its next call, and that
// call returns as soon as the rest is there.
TEST_F(TapStreamTest, AReadThatGivesUpKeepsAFrameBegunForTheNextCall) {
  plan(R"([{"pcm_bytes": 1002, "value": 17}, {"sleep": 0.6}, {"pcm_bytes": 3094, "value": 34}])");
  TapStream stream(48000, 2);
  std::string out(4096, '\0');
  long waiting = -1;
  const auto start = std::chrono::steady_clock::now();
  std::size_t have = 0;
  // The first bytes may come after a give-up or two: the helper is starting.
  while (have == 0 && std::chrono::steady_clock::now() - start < 5s)
    have = stream.read_into_until(out.data(), 1024, 0, std::chrono::steady_clock::now() + 100ms, waiting);
  EXPECT_EQ(have, 250u);
  EXPECT_EQ(waiting, 0);
  const auto resumed = std::chrono::steady_clock::now();
  EXPECT_EQ(stream.read_into_until(out.data(), 1024, have, resumed + 10s, waiting), 1024u);
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, 3s);
  EXPECT_EQ(out, std::string(1002, '\x11') + std::string(3094, '\x22'));
  EXPECT_EQ(waiting, 0);
  stream.close();
}

TEST_F(TapStreamTest, MonoFramesAreTwoBytes) {
  plan(R"([{"pcm_bytes": 2048, "value": 1}])");
  TapStream stream(16000, 1);
  EXPECT_EQ(stream.read(1024).size(), 2048u);
}

TEST_F(TapStreamTest, ReadAvailableCountsWholeFramesWithoutWaiting) {
  plan(R"([{"pcm_bytes": 6, "value": 1}, {"sleep": 0.5}, {"pcm_bytes": 2, "value": 1}])");
  TapStream stream(48000, 2);
  auto available_after = [&](long at_least) {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    long n = stream.get_read_available();
    while (n < at_least && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      n = stream.get_read_available();
    }
    return n;
  };
  EXPECT_EQ(available_after(1), 1);  // 6 bytes: one whole stereo frame
  EXPECT_EQ(available_after(2), 2);
  EXPECT_EQ(stream.read(2).size(), 8u);
  EXPECT_EQ(stream.get_read_available(), 0);
}

// How the helper ends decides the error text.
TEST_F(TapStreamTest, HelperEndBecomesTheErrorText) {
  struct Case {
    std::string plan;
    std::string text;
  };
  const std::string stopped = "Computer audio capture stopped: ";
  const std::vector<Case> cases = {
      {R"([{"stderr": "[audio-tap] permission denied"}, {"exit": 4}])", PERMISSION_DENIED_MESSAGE},
      {R"([{"exit": 3}])", stopped + "exit code 3"},
      {R"([{"kill_self": 9}])", stopped + "exit code -9"},
      {R"([{"stderr": "[audio-tap] invalid --rate or --channels"}, {"exit": 2}])",
       stopped + "[audio-tap] invalid --rate or --channels"},
      {R"([{"stderr": "[audio-tap] capture started"}, {"pcm_bytes": 4, "value": 0}, {"exit": 0}])",
       stopped + "[audio-tap] capture started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    plan(c.plan);
    TapStream stream(48000, 2);
    EXPECT_EQ(error_of([&] { stream.read(1024); }), c.text);
    EXPECT_EQ(error_of([&] { stream.get_read_available(); }), c.text);
    EXPECT_FALSE(stream.is_active());
    EXPECT_EQ(error_of([&] { stream.start_stream(); }), "Stream is stopped");
    stream.close();
  }
}

TEST_F(TapStreamTest, ForwardsEveryStderrLineAndKeepsTheNewestTwenty) {
  std::string steps;
  for (int i = 1; i <= 25; ++i) steps += R"({"stderr": "[audio-tap] line )" + std::to_string(i) + R"("},)";
  // Invalid UTF-8, a CRLF line with trailing blanks.
  steps += R"({"stderr_hex": "5b617564696f2d7461705d20ff6f6b0a"}, {"stderr_hex": "5b617564696f2d7461705d20637220202020200d0a"},)";
  steps += R"({"stderr": "[audio-tap] last line"}, {"exit": 3})";
  plan("[" + steps + "]");
  {
    TapStream stream(48000, 2);
    EXPECT_EQ(error_of([&] { stream.read(1); }), "Computer audio capture stopped: [audio-tap] last line");
    stream.close();
  }
  std::string err = captured_stderr();
  for (int i = 1; i <= 25; ++i) {
    EXPECT_NE(err.find("[audio-tap] line " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  EXPECT_NE(err.find("[audio-tap] \xEF\xBF\xBDok\n"), std::string::npos);
  EXPECT_NE(err.find("[audio-tap] cr\n"), std::string::npos);
}

TEST_F(TapStreamTest, StopFromAnotherThreadEndsABlockedRead) {
  plan(R"([{"pcm_bytes": 4, "value": 1}])");
  TapStream stream(48000, 2);
  std::string error;
  auto started = std::chrono::steady_clock::now();
  std::thread reader([&] { error = error_of([&] { stream.read(1024); }); });
  std::this_thread::sleep_for(200ms);
  stream.stop_stream();
  reader.join();
  EXPECT_EQ(error, "Stream is stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  stream.close();
}

TEST_F(TapStreamTest, HelperIgnoringSigtermIsKilledAndReaped) {
  plan(R"([{"ignore_sigterm": true}, {"pid_to": ")" + path("pid") + R"("}])");
  TapStream stream(48000, 2);
  std::string error;
  std::thread reader([&] { error = error_of([&] { stream.read(1024); }); });
  // The helper ignores SIGTERM once it has written its id.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (slurp(path("pid")).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  stream.stop_stream();
  reader.join();
  EXPECT_EQ(error, "Stream is stopped");
  int pid = std::stoi(slurp(path("pid")));
  auto started = std::chrono::steady_clock::now();
  stream.close();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process any more
  stream.close();                // harmless
  EXPECT_EQ(error_of([&] { stream.start_stream(); }), "Stream is stopped");
  EXPECT_EQ(stream.get_read_available(), 0);
  EXPECT_EQ(error_of([&] { stream.read(1); }), "Stream is stopped");
}

TEST_F(TapStreamTest, StillRunningAfterClosingItsOutputGivesExitCodeNone) {
  plan(R"([{"ignore_sigterm": true}, {"close_stdout": true}, {"sleep": 3}])");
  TapStream stream(48000, 2);
  EXPECT_EQ(error_of([&] { stream.read(1); }), "Computer audio capture stopped: exit code None");
  stream.close();
}

// A grandchild that keeps the helper's standard error open must not leave
// the forwarding thread reading a descriptor that close() gave away.
TEST_F(TapStreamTest, CloseReleasesTheStderrPipeEvenWhenSomeoneStillHoldsIt) {
  auto open_fds = [] {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  int before = open_fds();
  plan(R"([{"spawn_holding_stderr": 5}, {"stderr": "[audio-tap] bye"}, {"exit": 0}])");
  {
    TapStream stream(48000, 2);
    EXPECT_EQ(error_of([&] { stream.read(1); }), "Computer audio capture stopped: [audio-tap] bye");
    stream.close();
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;  // the thread closes it on waking
  while (open_fds() != before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_fds(), before);
}

TEST_F(TapStreamTest, MissingHelperAndUnstartableHelper) {
  env_set("TIRSANO_AUDIO_TAP_PATH", path("nothing-here"));
  EXPECT_EQ(error_of([] { TapStream s(48000, 2); }), "tirsano-audio-tap was not found");
  std::ofstream(path("not-a-program")) << "\x7f" << "ELF garbage";
  fs::permissions(path("not-a-program"), fs::perms::owner_all);
  env_set("TIRSANO_AUDIO_TAP_PATH", path("not-a-program"));
  EXPECT_NE(error_of([] { TapStream s(48000, 2); }), "");
  env_set("TIRSANO_AUDIO_TAP_PATH", kFakeTap);
  EXPECT_THROW(TapStream(48000, 0), AudioValueError);
}

}  // namespace
