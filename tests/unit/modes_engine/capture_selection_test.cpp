#include "modes/capture_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "unit/support/wav_fixtures.h"

namespace tirsano::modes {
namespace {

TEST(CaptureSelection, FileInputTakesTheFilesFormatOrFailsAsInvalidAudio) {
  const auto dir = std::filesystem::temp_directory_path() / ("tirsano-select-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string mono = (dir / "mono.wav").string();
  const std::string six = (dir / "six.wav").string();
  const std::string eight_bit = (dir / "eight.wav").string();
  const std::string text = (dir / "notes.txt").string();
  testing::write_pattern_wav(mono, 16000, 1, 1600);
  testing::write_pattern_wav(six, 48000, 6, 480);
  testing::write_pattern_wav(eight_bit, 16000, 1, 160, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
  std::ofstream(text) << "not audio\n";
  const auto absurd = (dir / "absurd.wav").string();
  testing::write_raw_pcm_wav(absurd, 2147483647, 1024, 4096);

  const struct {
    const char* name;
    std::optional<std::string> path;
    std::int64_t rate, channels;  // 0: refused
  } cases[] = {
      {"mono 16 kHz", mono, 16000, 1},
      {"six channels", six, 48000, 6},
      {"8-bit samples", eight_bit, 0, 0},
      {"text file", text, 0, 0},
      {"1024 channels at 2147483647 Hz", absurd, 0, 0},
      {"missing file", (dir / "none.wav").string(), 0, 0},
      {"no --file-path", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamOptions options;
    options.input_source = "file";
    options.file_path = c.path;
    options.input_device_name = "Default";
    CaptureSource source;
    const auto failure = select_capture_source(options, source);
    EXPECT_FALSE(source.input_device_name);
    if (c.rate == 0) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->code, "InvalidAudioFile");
      EXPECT_EQ(failure->message, INVALID_AUDIO_FILE_MESSAGE);
      EXPECT_EQ(failure->stderr_line.rfind("Error opening audio file: ", 0), 0u);
    } else {
      ASSERT_FALSE(failure) << failure->stderr_line;
      EXPECT_EQ(source.sample_rate, c.rate);
      EXPECT_EQ(source.channels, c.channels);
      EXPECT_FALSE(source.device_index);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tirsano::modes
