#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/recording_file.h"
#include "modes/capture_start.h"
#include "modes/live_encoder.h"
#include "modes/stream_engine_parts.h"
#include "modes/stream_loopback_transcription.h"
#include "unit/support/env_scope.h"
#include "unit/support/ffprobe.h"
#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"
#include "unit/support/wav_fixtures.h"

namespace tirsano::modes {
namespace {

std::vector<std::string> files_ending(const std::string& dir, const std::string& ending) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
      names.push_back(name);
  }
  return names;
}

// The WAV recorded beside the live encoder replaces the encoder's file only
// when the WAV is whole. When neither is whole (the WAV stopped at its
// largest size, the encoder fell behind at another point), the longer is
// kept, the other removed, and one line says which and why.
TEST(StreamShutdown, TheAudioKeptIsTheOneThatHoldsTheMost) {
  common::ignore_sigpipe();
  constexpr std::int64_t kBytesPerSecond = 48000 * 2 * 2;
  struct Case {
    const char* name;
    std::uint64_t wav_bound;  // bytes; 0: a WAV file's largest
    const char* kept;         // the extension saved
    std::string line;         // a pattern of the one line on the choice
  };
  const std::string fault = R"(fell behind at 2\.\d s of audio: its input was full)";
  const std::vector<Case> cases = {
      {"the WAV at its bound before the encoder fell behind", 1 * kBytesPerSecond, ".m4a",
       R"(\[warn\] live audio encoder )" + fault +
           R"(; its file is kept, as the WAV recording beside it holds only the first 1\.0 s of the run)"},
      {"the WAV at its bound after the encoder fell behind", 5 * kBytesPerSecond, ".wav",
       R"(\[warn\] Live AAC file not used \(the encoder )" + fault +
           R"(\); saving the WAV recording, which holds only the first 5\.0 s of the run)"},
      {"the WAV whole", 0, ".wav",
       R"(\[warn\] Live AAC file not used \(the encoder )" + fault + R"(\); saving the WAV recording)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tirsano::testing::TempDir dir("tirsano-shutdown");
    const std::string ffmpeg = (dir / "ffmpeg").string();
    // The real FFmpeg, which reads nothing while the burst comes.
    std::ofstream(ffmpeg) << "#!/bin/sh\nsleep 0.5\nexec ffmpeg \"$@\"\n";
    ::chmod(ffmpeg.c_str(), 0755);
    tirsano::testing::EnvScope env;
    env.set("APPDATA", dir.path());
    env.set("FFMPEG_PATH", ffmpeg);
    env.unset("TIRSANO_STREAMED_AUDIO_PATH");
    common::set_max_wav_data_bytes_for_tests(c.wav_bound);
    struct BoundReset {
      ~BoundReset() { common::set_max_wav_data_bytes_for_tests(0); }
    } bound_reset;

    TranscriptionOptions options;
    options.record_audio = true;
    options.save_transcription = true;
    StreamRun run(options);
    run.source.sample_rate = 48000;
    run.source.channels = 2;
    start_live_encoder(run);
    start_recording_file(run);
    ASSERT_TRUE(run.encoder_feed && run.recording && run.recorded_audio);
    tirsano::testing::StderrCapture err;
    // A burst of 34 s: more than the encoder's input holds.
    const std::string pcm = tirsano::testing::pattern_bytes(0, 960, 2);  // 20 ms
    for (int i = 0; i < 1700; ++i) run.recorded_audio->append(pcm);
    shutdown_and_save(run, *make_transcription_mode(options));

    const std::string saves = run.recording->path().substr(0, run.recording->path().rfind('/'));
    std::vector<std::string> audio = files_ending(saves, ".wav");
    for (const auto& name : files_ending(saves, ".m4a")) audio.push_back(name);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].rfind("processed_transcription_", 0), 0u) << audio[0];
    EXPECT_EQ(audio[0].substr(audio[0].size() - 4), c.kept);

    std::vector<std::string> choice;
    for (const auto& line : err.lines())
      if (line.rfind("[warn]", 0) == 0 && line.find("; it is fed no more audio") == std::string::npos)
        choice.push_back(line);
    ASSERT_EQ(choice.size(), 1u) << ::testing::PrintToString(err.lines());
    EXPECT_TRUE(std::regex_match(choice[0], std::regex(c.line))) << choice[0];

    // The file kept plays for as long as it was said to hold.
    std::smatch encoded;
    ASSERT_TRUE(std::regex_search(choice[0], encoded, std::regex(R"(fell behind at (\d+\.\d) s)")));
    const double held = std::string(c.kept) == ".m4a" ? std::stod(encoded[1]) : c.wav_bound ? 5.0 : 34.0;
    EXPECT_NEAR(tirsano::testing::probe(saves + "/" + audio[0]).duration_s, held, 0.1);
  }
}

}  // namespace
}  // namespace tirsano::modes
