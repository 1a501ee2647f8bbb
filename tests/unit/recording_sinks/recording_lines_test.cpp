#include "recording/recording_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/child_process.h"
#include "common/output.h"
#include "recording/encoder_feed.h"
#include "recording/recording_file.h"
#include "recording/recording_stop.h"
#include "unit/support/temp_dir.h"

namespace tirsano::recording {
namespace {

constexpr std::int64_t kSecond = 32000;  // 16 kHz mono

// What the stop's lines say the saved recording holds is the file saved:
// the live file what its encoder took, else the WAV standing in for it,
// else where the recording stopped, else the WAV, else what an encoder
// recording alone took.
TEST(RecordingLines, WhatTheSavedRecordingHoldsIsTheFileSaved) {
  common::ignore_sigpipe();
  const testing::TempDir dir("tirsano-lines");
  auto wav = RecordingFile::create((dir / "rec.wav").string(), 16000, 1);
  wav->append(std::string(kSecond, 'a'));
  ASSERT_TRUE(wav->finish());
  common::ChildOptions options;
  options.stdin_mode = common::ChildStream::Pipe;
  options.stdout_mode = common::ChildStream::Null;
  options.stdin_nonblocking = true;
  std::shared_ptr<common::ChildProcess> encoder =
      common::ChildProcess::spawn({"/bin/sh", "-c", "exec cat > /dev/null"}, options);
  auto feed = std::make_shared<EncoderFeed>(encoder, kSecond);
  feed->append(std::string(kSecond * 3 / 2, 'b'));
  ASSERT_TRUE(feed->close(std::chrono::steady_clock::now() + std::chrono::seconds(10)));

  const struct {
    const char* name;
    SavedRecording saved;
    std::int64_t holds;
  } cases[] = {
      {"the WAV", {std::nullopt, wav.get(), feed.get(), false, 5 * kSecond}, kSecond},
      {"the live file saved", {std::nullopt, wav.get(), feed.get(), true, 5 * kSecond}, kSecond * 3 / 2},
      {"stopped at half a second", {kSecond / 2, wav.get(), nullptr, false, 5 * kSecond}, kSecond / 2},
      // Beside the encoder the stop counts the encoder's input: the WAV
      // saved in its place holds what it holds.
      {"stopped beside the encoder, the WAV saved", {kSecond * 3 / 2, wav.get(), feed.get(), false, 5 * kSecond},
       kSecond},
      {"the live encoder alone", {std::nullopt, nullptr, feed.get(), false, 5 * kSecond}, kSecond * 3 / 2},
      {"nothing recorded it", {std::nullopt, nullptr, nullptr, false, 5 * kSecond}, 5 * kSecond},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_recording_bytes(c.saved), c.holds) << c.name;
  (void)encoder->wait_for(std::chrono::seconds(5));
}

TEST(RecordingLines, LostAudioIsInTheRecordingOnlyWhenNothingTookItOut) {
  RecordingStop going(kSecond);
  RecordingStop stopped(kSecond);
  stopped.stop({});
  const struct {
    bool records, whole, lacking;
    const RecordingStop* stop;
    bool in;
  } cases[] = {
      {true, true, false, &going, true},   {true, true, false, nullptr, true}, {false, true, false, &going, false},
      {true, false, false, &going, false}, {true, true, true, &going, false},  {true, true, false, &stopped, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lost_audio_is_in_recording(c.records, c.whole, c.lacking, c.stop), c.in)
        << c.records << c.whole << c.lacking << (c.stop == &stopped);
}

// The stop's line on what the recording holds comes only when it lacks
// some of the run's audio, and then lost audio is never said to be in it.
TEST(RecordingLines, TheHoldsLineComesOnlyWhenTheRecordingLacksAudio) {
  const struct {
    const char* name;
    std::optional<std::int64_t> stopped_at;
    bool records;
    std::optional<std::string> holds;
    bool recorded;
  } cases[] = {
      {"all of it", std::nullopt, true, std::nullopt, true},
      {"stopped at 1.0 s of 3.0 s", kSecond, true,
       "[warn] the recording holds 1.0 s of audio; the last 2.0 s of the session's audio are not in it", false},
      {"not recorded", std::nullopt, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SavedRecording saved;
    saved.stopped_at = c.stopped_at;
    saved.captured = 3 * kSecond;
    // Without a file, all the run's audio is what nothing cut short.
    const RecordingEndLines lines = recording_end_lines(saved, c.records, true, nullptr, kSecond);
    EXPECT_EQ(lines.holds, c.holds);
    EXPECT_EQ(lines.lost_audio_recorded, c.recorded);
  }
}

}  // namespace
}  // namespace tirsano::recording
