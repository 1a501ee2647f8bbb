#include "modes/live_encoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "common/env.h"
#include "modes/capture_start.h"
#include "modes/stream_options.h"
#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"

namespace tirsano::modes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The variables a run of the live encoder reads, set for one test and put
// back after it.
class EnvScope {
 public:
  void set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) saved_[name] = common::env_get(name);
    common::env_set(name, value);
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        common::env_set(name, *value);
      } else {
        common::env_unset(name);
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A stand-in for FFmpeg: a shell script that finds its output file as its
// last argument.
std::string stand_in(const std::filesystem::path& dir, const std::string& body) {
  const std::string path = (dir / "ffmpeg").string();
  std::ofstream(path) << "#!/bin/sh\nfor a; do last=$a; done\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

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
      {"writes nothing", "cat > /dev/null; exit 0", 10, false, false, "wrote nothing"},
      {"hangs past the stop's bound", "trap '' TERM; cat > \"$last\"; exec sleep 30", 10, true, false,
       "was cut short by the stop: no time left before exit"},
      {"hangs until a further stop", "trap '' TERM; cat > \"$last\"; exec sleep 30", 10, false, true,
       "was cut short by a stop during the save"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tirsano::testing::TempDir dir("tirsano-live-encoder");
    EnvScope env;
    env.set("APPDATA", dir.path());
    env.set("FFMPEG_PATH", stand_in(dir.path(), c.script));
    common::env_unset("TIRSANO_STREAMED_AUDIO_PATH");
    TranscriptionOptions options;
    options.record_audio = true;
    StreamRun run(options);
    run.source.sample_rate = 48000;
    run.source.channels = 2;
    start_live_encoder(run);
    ASSERT_TRUE(run.encoder_feed);
    const std::string out = *run.stream_encoder_out;
    if (std::string(c.name) == "exits at once") {
      ASSERT_TRUE(run.stream_encoder->wait_for(5s));
    }
    tirsano::testing::StderrCapture err;
    for (int i = 0; i < c.chunks; ++i) run.encoder_feed->append(std::string(3840, static_cast<char>(i)));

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
    const auto fault = finish_live_encoder(run, stop);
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
    EXPECT_TRUE(run.stream_encoder->poll());

    // With the WAV to stand in, a file not known good is removed; without
    // it, one that holds anything is all the audio there is.
    for (const bool stand_in : {false, true}) {
      common::env_unset("TIRSANO_STREAMED_AUDIO_PATH");
      const bool existed = std::filesystem::exists(out);
      const bool had_audio = existed && std::filesystem::file_size(out) > 0;
      const std::size_t lines_before = err.lines().size();
      publish_live_file(run, fault, stand_in);
      const bool named = common::env_get("TIRSANO_STREAMED_AUDIO_PATH") == out;
      EXPECT_EQ(named, had_audio && (!fault || !stand_in)) << stand_in;
      EXPECT_EQ(std::filesystem::exists(out), named) << stand_in;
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

}  // namespace
}  // namespace tirsano::modes
