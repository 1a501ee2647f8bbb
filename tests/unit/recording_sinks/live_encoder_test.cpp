#include "recording/live_encoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/env.h"
#include "common/threads.h"
#include "unit/support/env_scope.h"
#include "unit/support/ffprobe.h"
#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"
#include "unit/support/wav_fixtures.h"

namespace tirsano::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stand-in for FFmpeg: a shell script that finds its output file as its
// last argument.
std::string stand_in(const std::filesystem::path& dir, const std::string& body) {
  const std::string path = (dir / "ffmpeg").string();
  std::ofstream(path) << "#!/bin/sh\nfor a; do last=$a; done\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// A live encoder of 48 kHz stereo started with `script` standing in for
// FFmpeg, its files in a folder of its own.
struct EncoderRun {
  explicit EncoderRun(const std::string& script) {
    env.set("APPDATA", dir.path());
    env.set("FFMPEG_PATH", stand_in(dir.path(), script));
    env.unset("TIRSANO_STREAMED_AUDIO_PATH");
    encoder = LiveEncoder::start(48000, 2);
  }
  const tirsano::testing::TempDir dir{"tirsano-live-encoder"};
  tirsano::testing::EnvScope env;
  std::shared_ptr<LiveEncoder> encoder;
  const std::shared_ptr<common::Event> later_stop = std::make_shared<common::Event>();
};

// A WAV recording beside the encoder that holds the whole run.
constexpr WavBeside kWholeWav{true, 1.0};

struct EncoderCase {
  const char* name;
  std::string script;
  int chunks;          // 20 ms each, fed before the finish
  bool stop_deadline;  // the stop's bound ends 0.5 s after the reserve
  bool later_stop;     // a further stop 0.2 s into the finish
  const char* fault;   // a pattern; empty: known good
};

// The live file is the session's audio only when the encoder took every
// chunk, exited 0 in time and wrote something; each other end says why, and
// a stop's bound or a further stop ends the wait for it.
TEST(LiveEncoder, ItsFileIsUsedOnlyWhenKnownGood) {
  common::ignore_sigpipe();
  const std::vector<EncoderCase> cases = {
      {"good", "cat > \"$last\"", 10, false, false, ""},
      {"exits at once", "exit 1", 10, false, false, R"(exited early with status 1 at 0\.\d s of audio)"},
      // More than its pipe and the feed's queue hold together.
      {"never reads", "exec sleep 30", 1700, false, false, R"(fell behind at 2\.\d s of audio: its input was full)"},
      {"reads its input late", "sleep 0.5; cat > \"$last\"", 300, false, false, ""},
      {"fails at the end", "cat > \"$last\"; exit 3", 10, false, false, "exited with status 3"},
      // Judged from what the run holds: the save finds the file empty.
      {"writes nothing", "cat > /dev/null; exit 0", 10, false, false, ""},
      {"hangs past the stop's bound", "trap '' TERM; cat > \"$last\"; exec sleep 30", 10, true, false,
       "was cut short by the stop: no time left before exit"},
      {"hangs until a further stop", "trap '' TERM; cat > \"$last\"; exec sleep 30", 10, false, true,
       "was cut short by a stop during the save"},
      // What waits for its input is never all written: the same bounds end
      // that wait.
      {"reads nothing past the stop's bound", "exec sleep 30", 250, true, false,
       "was cut short by the stop: no time left before exit"},
      {"reads nothing until a further stop", "exec sleep 30", 250, false, true,
       "was cut short by a stop during the save"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderRun run(c.script);
    ASSERT_TRUE(run.encoder);
    LiveEncoder& live = *run.encoder;
    const std::string out = live.out;
    if (std::string(c.name) == "exits at once") {
      ASSERT_TRUE(live.process->wait_for(5s));
    }
    tirsano::testing::StderrCapture err;
    for (int i = 0; i < c.chunks; ++i) live.feed->append(std::string(3840, static_cast<char>(i)));

    net::StopBound stop;
    stop.cancel = run.later_stop;
    if (c.stop_deadline) stop.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                             std::chrono::duration<double>(SAVE_STEPS_RESERVE_S + 0.5));
    std::shared_ptr<common::BackgroundThread> later;
    if (c.later_stop) {
      later = common::start_background_thread("later-stop", [cancel = run.later_stop] {
        std::this_thread::sleep_for(200ms);
        cancel->set();
      });
    }
    const auto start = Clock::now();
    const LiveEncoderEnd end = finish_live_encoder(live, stop, kWholeWav);
    const auto fault = end.fault;
    const auto took = Clock::now() - start;
    if (later) {
      EXPECT_TRUE(later->join_for(5s));
    }
    EXPECT_LT(took, 3s);
    if (c.stop_deadline) {  // what was left of the bound was given
      EXPECT_GT(took, 300ms);
    }

    if (!*c.fault) {
      EXPECT_EQ(fault, std::nullopt);
    } else {
      ASSERT_TRUE(fault);
      EXPECT_TRUE(std::regex_match(*fault, std::regex(c.fault))) << *fault;
    }
    // Ended either way: nothing is left running.
    EXPECT_TRUE(live.process->poll());

    // With a whole WAV to stand in, a file not known good is not named;
    // without one, one whose encoder took audio is all the audio there is.
    // Named or not, the file is the save's to take or remove: the stop
    // touches no file.
    for (const bool stand_in : {false, true}) {
      common::env_unset("TIRSANO_STREAMED_AUDIO_PATH");
      const bool existed = std::filesystem::exists(out);
      const std::size_t lines_before = err.lines().size();
      publish_live_file(live, end, stand_in ? std::optional(kWholeWav) : std::nullopt);
      const bool named = common::env_get("TIRSANO_STREAMED_AUDIO_PATH") == out;
      EXPECT_EQ(named, end.taken_s > 0 && (!fault || !stand_in)) << stand_in;
      EXPECT_EQ(std::filesystem::exists(out), existed) << stand_in;
      // A file kept although not known good is said to be so.
      std::vector<std::string> told(err.lines());
      told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(lines_before));
      std::vector<std::string> expected;
      if (named && fault)
        expected.push_back("[warn] live audio encoder " + *fault +
                           "; with no WAV recording to stand in, its file is kept and may be incomplete");
      EXPECT_EQ(told, expected) << stand_in;
    }
    common::env_unset("TIRSANO_STREAMED_AUDIO_PATH");
  }
}

// An encoder fed no more after a burst (its input full) still finishes its
// file when that file may be the one kept, so that it plays, holding what
// its input took: when no WAV holds anything, or when the WAV, not whole
// either, holds less. A whole WAV that holds anything, or a longer one,
// stands in instead, and the encoder is not waited for.
TEST(LiveEncoder, AFileNotKnownWholeIsKeptWhenItHoldsTheMost) {
  common::ignore_sigpipe();
  struct Case {
    const char* name;
    std::optional<WavBeside> wav;
    bool kept;
    const char* line;  // said after the fault when kept
  };
  const char* no_wav = "; with no WAV recording to stand in, its file is kept and may be incomplete";
  const std::vector<Case> cases = {
      {"no WAV", std::nullopt, true, no_wav},
      {"an empty WAV", WavBeside{true, 0.0}, true, no_wav},
      {"a shorter WAV, not whole", WavBeside{false, 1.0}, true,
       "; its file is kept, as the WAV recording beside it holds only the first 1.0 s of the run"},
      {"a longer WAV, not whole", WavBeside{false, 5.0}, false, ""},
      {"a whole WAV", kWholeWav, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The real FFmpeg, which reads nothing while the burst comes.
    EncoderRun run("sleep 0.5; exec ffmpeg \"$@\"");
    ASSERT_TRUE(run.encoder);
    LiveEncoder& live = *run.encoder;
    const std::string out = live.out;
    tirsano::testing::StderrCapture err;
    const std::string pcm = tirsano::testing::pattern_bytes(0, 960, 2);  // 20 ms
    for (int i = 0; i < 1700; ++i) live.feed->append(pcm);
    const auto fault = live.feed->fault();
    ASSERT_TRUE(fault);
    EXPECT_TRUE(std::regex_match(*fault, std::regex(R"(fell behind at 2\.\d s of audio: its input was full)")))
        << *fault;

    const auto start = Clock::now();
    const LiveEncoderEnd end = finish_live_encoder(live, net::StopBound{}, c.wav);
    const auto took = Clock::now() - start;
    EXPECT_EQ(end.fault, fault);
    EXPECT_EQ(end.finished, c.kept);
    // What its input took is where the feed ended.
    char at[32];
    std::snprintf(at, sizeof at, "at %.1f s", end.taken_s);
    EXPECT_NE(fault->find(at), std::string::npos) << at;
    EXPECT_LT(took, c.kept ? 20s : 2s);
    EXPECT_TRUE(live.process->poll());

    common::env_unset("TIRSANO_STREAMED_AUDIO_PATH");
    publish_live_file(live, end, c.wav);
    EXPECT_EQ(common::env_get("TIRSANO_STREAMED_AUDIO_PATH") == out, c.kept);
    EXPECT_TRUE(std::filesystem::exists(out));
    std::vector<std::string> expected{"[warn] live audio encoder " + *fault + "; it is fed no more audio"};
    if (c.kept) {
      expected.push_back("[warn] live audio encoder " + *fault + c.line);
      const auto probed = tirsano::testing::probe(out);
      EXPECT_EQ(probed.codec, "aac");
      EXPECT_NEAR(probed.duration_s, end.taken_s, 0.1);
    }
    EXPECT_EQ(err.lines(), expected);
    common::env_unset("TIRSANO_STREAMED_AUDIO_PATH");
  }
}

}  // namespace
}  // namespace tirsano::recording
