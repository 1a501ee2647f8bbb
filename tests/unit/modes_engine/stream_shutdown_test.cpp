#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "recording/recording_file.h"
#include "modes/capture_start.h"
#include "modes/stream_engine_parts.h"
#include "modes/stream_loopback_transcription.h"
#include "unit/support/child_programs.h"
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

// A saving run at 48 kHz stereo recording its audio beside the live encoder
// (`ffmpeg` standing in for FFmpeg), its files in `dir`, its WAV file at
// most `wav_bound` bytes (0: a WAV file's largest).
struct SavingRun {
  SavingRun(const tirsano::testing::TempDir& dir, const std::string& ffmpeg, std::uint64_t wav_bound) {
    env.set("APPDATA", dir.path());
    env.set("FFMPEG_PATH", ffmpeg);
    env.unset("TIRSANO_STREAMED_AUDIO_PATH");
    recording::set_max_wav_data_bytes_for_tests(wav_bound);
    options.record_audio = true;
    options.save_transcription = true;
    run.source.sample_rate = 48000;
    run.source.channels = 2;
    start_recording(run);
  }
  ~SavingRun() { recording::set_max_wav_data_bytes_for_tests(0); }
  void shutdown() { shutdown_and_save(run, *make_transcription_mode(options)); }

  tirsano::testing::EnvScope env;
  TranscriptionOptions options;
  StreamRun run{options};
};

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
    SavingRun saving(dir, ffmpeg, c.wav_bound);
    StreamRun& run = saving.run;
    ASSERT_TRUE(run.recording && run.recording->live_encoder() && run.recording->wav());
    tirsano::testing::StderrCapture err;
    // A burst of 34 s: more than the encoder's input holds.
    const std::string pcm = tirsano::testing::pattern_bytes(0, 960, 2);  // 20 ms
    for (int i = 0; i < 1700; ++i) run.recording->sink()->append(pcm);
    saving.shutdown();

    const std::string saves = run.recording->wav()->path().substr(0, run.recording->wav()->path().rfind('/'));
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

// The saves folder renamed or removed mid-run: the live encoder writes
// through the open file, so its file is whole wherever the folder went, and
// the save takes it from there, says so, and keeps it over a WAV that is
// whole or holds less.
TEST(StreamShutdown, TheLiveFileIsSavedWhereverItsFolderWent) {
  common::ignore_sigpipe();
  constexpr std::int64_t kBytesPerSecond = 48000 * 2 * 2;
  struct Case {
    const char* name;
    bool removed;             // else renamed
    std::uint64_t wav_bound;  // bytes; 0: a WAV file's largest
  };
  const Case cases[] = {
      {"renamed, the WAV whole", false, 0},
      {"renamed, the WAV at its bound", false, 1 * kBytesPerSecond},
      {"removed, the WAV at its bound", true, 1 * kBytesPerSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tirsano::testing::TempDir dir("tirsano-shutdown");
    SavingRun saving(dir, tirsano::testing::program_path("ffmpeg"), c.wav_bound);
    StreamRun& run = saving.run;
    ASSERT_TRUE(run.recording && run.recording->live_encoder() && run.recording->wav());
    const std::string saves = (dir / "tirsano" / "saves").string();
    const std::string live = run.recording->live_encoder()->out;
    tirsano::testing::StderrCapture err;
    const std::string pcm = tirsano::testing::pattern_bytes(0, 960, 2);  // 20 ms
    for (int i = 0; i < 150; ++i) {
      if (i == 75) {
        if (c.removed)
          std::filesystem::remove_all(saves);
        else
          std::filesystem::rename(saves, saves + ".moved");
      }
      run.recording->sink()->append(pcm);
    }
    saving.shutdown();

    const std::vector<std::string> audio = files_ending(saves, ".m4a");
    ASSERT_EQ(audio.size(), 1u) << ::testing::PrintToString(err.lines());
    EXPECT_EQ(audio[0].rfind("processed_transcription_", 0), 0u) << audio[0];
    EXPECT_TRUE(files_ending(saves, ".wav").empty());
    EXPECT_NEAR(tirsano::testing::probe(saves + "/" + audio[0]).duration_s, 3.0, 0.1);
    std::vector<std::string> warnings;
    for (const auto& line : err.lines())
      if (line.rfind("[warn]", 0) == 0) warnings.push_back(line);
    const std::string where = c.removed ? "removed" : "now at " + saves + ".moved/" + live.substr(saves.size() + 1);
    EXPECT_EQ(warnings, std::vector<std::string>{"[warn] the live AAC file is no longer at " + live + " (" + where +
                                                 "); copied into the saves folder from the open file"});
    EXPECT_TRUE(std::find(err.lines().begin(), err.lines().end(), "Audio saved to " + saves + "/" + audio[0]) !=
                err.lines().end());
  }
}

}  // namespace
}  // namespace tirsano::modes
