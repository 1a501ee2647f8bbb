#include "saves/audio_alignment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "recording/recording_file.h"
#include "unit/support/temp_dir.h"

#include <limits>

#include "chunk_test_support.h"

using namespace saves_transcript_test;
using tirsano::saves::align_chunks_to_first_voice;
using tirsano::saves::find_first_voice_ms;
using tirsano::saves::RecordedPcm;
using tirsano::saves::TranscriptChunk;
using tirsano::saves::WordMark;

namespace {

// `frames` frames of `channels` channels whose samples all have `value`
// (the last channel only, so every channel is scanned).
std::string pcm_frames(std::size_t frames, int channels, std::int16_t value) {
  std::string out(frames * channels * 2, '\0');
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t at = (f * channels + channels - 1) * 2;
    out[at] = static_cast<char>(value & 0xFF);
    out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
  }
  return out;
}

// Windows of 10 ms at `rate`: each entry is one window's peak value.
std::string windows(int rate, int channels, const std::vector<std::int16_t>& peaks) {
  std::string out;
  for (auto p : peaks) out += pcm_frames(rate / 100, channels, p);
  return out;
}

std::vector<std::int16_t> repeat(std::int16_t v, int n) { return std::vector<std::int16_t>(n, v); }

std::vector<std::int16_t> concat(std::vector<std::int16_t> a, const std::vector<std::int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TranscriptChunk make_chunk(ordered_json start, ordered_json end, std::vector<WordMark> marks = {}) {
  TranscriptChunk c;
  c.speaker = 1;
  c.language = "en";
  c.start_ms = start;
  c.end_ms = end;
  c.text = "x";
  c.word_marks = std::move(marks);
  return c;
}

const ordered_json kLog = log_of({});

}  // namespace

TEST(FirstVoice, OnsetIsTheThirdLoudWindowInARow) {
  struct Case {
    std::string name;
    int rate;
    int channels;
    std::vector<std::int16_t> peaks;
    std::optional<std::int64_t> expected_ms;
  };
  const std::vector<Case> cases = {
      {"silence for 1000 ms, stereo 48 kHz", 48000, 2, concat(repeat(0, 100), repeat(20000, 10)), 1020},
      {"loud from the first sample", 48000, 2, repeat(9000, 5), 20},
      {"window 201 at 48 kHz truncates to 2009", 48000, 1, concat(repeat(0, 199), repeat(900, 3)), 2009},
      {"peak 800 is loud", 16000, 1, repeat(800, 3), 20},
      {"peak 799 is quiet", 16000, 1, repeat(799, 10), std::nullopt},
      {"-32768 counts as loud", 16000, 1, repeat(-32768, 3), 20},
      {"a quiet window restarts the run", 22050, 2, {900, 900, 0, 900, 900, 900}, 49},
      {"shorter than three windows", 48000, 2, repeat(9000, 2), std::nullopt},
      {"silence", 48000, 2, repeat(0, 50), std::nullopt},
      {"voice after 30 s is not read", 8000, 1, concat(repeat(0, 3000), repeat(9000, 5)), std::nullopt},
      {"voice just before 30 s", 8000, 1, concat(repeat(0, 2997), repeat(9000, 5)), 29990},
  };
  const tirsano::testing::TempDir dir("tirsano-voice");
  for (const auto& c : cases) {
    const std::vector<std::string> chunks = {windows(c.rate, c.channels, c.peaks)};
    RecordedPcm pcm{chunks, c.rate, c.channels};
    EXPECT_EQ(find_first_voice_ms(pcm), c.expected_ms) << c.name;
    // The same audio in the run's recording file.
    const std::string file = dir / "recording.wav";
    auto recording = tirsano::recording::RecordingFile::create(file, c.rate, c.channels);
    recording->append(chunks[0]);
    ASSERT_TRUE(recording->finish());
    EXPECT_EQ(find_first_voice_ms(RecordedPcm{{}, c.rate, c.channels, file}), c.expected_ms) << c.name;
    std::filesystem::remove(file);
  }
}

TEST(FirstVoice, GathersAcrossChunksAndSkipsEmptyOnes) {
  // The onset window straddles two chunks, with empty chunks between them.
  const std::string audio = windows(16000, 1, concat(repeat(0, 10), repeat(5000, 3)));
  const std::vector<std::string> chunks = {"", audio.substr(0, 3333), "", audio.substr(3333)};
  EXPECT_EQ(find_first_voice_ms(RecordedPcm{chunks, 16000, 1}), 120);
}

// The recording is read a block at a time and chunks come in any size: the
// onset is the same wherever a block or chunk ends, a window or a sample
// split between two of them included.
TEST(FirstVoice, SameOnsetWhereverTheReadsEnd) {
  // Mono 48 kHz windows are 960 bytes; the 256 KiB read ends 64 bytes into
  // window 273. Its one loud sample lies before that end, and a chunk of
  // 262081 bytes ends inside that sample.
  std::string across = std::string(262080, '\0') + pcm_frames(1, 1, 9000) + std::string(958, '\0') +
                       windows(48000, 1, repeat(9000, 2));
  struct Case {
    std::string name;
    int rate;
    int channels;
    std::string audio;
    std::optional<std::int64_t> expected_ms;
  };
  const std::vector<Case> cases = {
      {"loud window split by the read's end", 48000, 1, across, 2750},
      // Windows of 983,040 bytes, each longer than a read.
      {"768 kHz, 64 channels", 768000, 64, windows(768000, 64, {0, 0, 900, 900, 900}), 40},
      {"shorter than the scan, no onset", 768000, 64, windows(768000, 64, {9000, 9000}), std::nullopt},
      {"shorter than the scan, onset", 192000, 8, windows(192000, 8, {0, 9000, 9000, 9000}), 30},
      {"odd window length", 22050, 2, windows(22050, 2, concat(repeat(0, 1300), repeat(900, 3))), 12990},
  };
  const tirsano::testing::TempDir dir("tirsano-voice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "recording.wav";
    auto recording = tirsano::recording::RecordingFile::create(file, c.rate, c.channels);
    recording->append(c.audio);
    ASSERT_TRUE(recording->finish());
    EXPECT_EQ(find_first_voice_ms(RecordedPcm{{}, c.rate, c.channels, file}), c.expected_ms);
    std::filesystem::remove(file);
    for (std::size_t piece : {c.audio.size(), std::size_t{262081}, std::size_t{100003}, std::size_t{4097}}) {
      std::vector<std::string> chunks;
      for (std::size_t at = 0; at < c.audio.size(); at += piece) chunks.push_back(c.audio.substr(at, piece));
      EXPECT_EQ(find_first_voice_ms(RecordedPcm{chunks, c.rate, c.channels}), c.expected_ms) << piece;
    }
  }
}

TEST(FirstVoice, UnusableFormatsEndWithoutScanning) {
  const std::vector<std::string> chunks = {std::string(64000, '\x7f')};
  for (auto [rate, channels] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {99, 1}, {50, 2}, {1, 1}, {-48000, 2}, {48000, -2}, {48000, 0}}) {
    EXPECT_EQ(find_first_voice_ms(RecordedPcm{chunks, rate, channels}), std::nullopt) << rate << " " << channels;
  }
  EXPECT_EQ(find_first_voice_ms(RecordedPcm{chunks, 100, 1}), 20);
}

TEST(Alignment, BiasBoundaries) {
  // Onset 20 ms (loud from the start at 48 kHz).
  const std::vector<std::string> audio = {windows(48000, 2, repeat(9000, 10))};
  struct Case {
    ordered_json earliest;
    ordered_json expected_start;
    std::int64_t expected_shift;
  };
  const std::vector<Case> cases = {
      {419, 419, 0}, {420, 100, 320}, {2520, 100, 2420}, {2521, 2521, 0}, {420.9, 100, 320}, {419.9, 419.9, 0},
      // The ends of the 64-bit range: no bias in bounds, nothing moves.
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(), 0},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 0},
  };
  for (const auto& c : cases) {
    std::vector<TranscriptChunk> chunks = {make_chunk(c.earliest, 5000)};
    EXPECT_EQ(align_chunks_to_first_voice(chunks, kLog, RecordedPcm{audio, 48000, 2}), c.expected_shift)
        << c.earliest;
    EXPECT_EQ(chunks[0].start_ms, c.expected_start) << c.earliest;
  }
}

TEST(Alignment, WorkedExampleShift) {
  const std::vector<std::string> audio = {windows(48000, 2, concat(repeat(0, 100), repeat(20000, 10)))};
  std::vector<TranscriptChunk> chunks = {
      make_chunk(3500.7, 4200, {{0, 3500}, {4, 1000}}),
      make_chunk(3000, nullptr, {{0, 3000}}),
      make_chunk(nullptr, 9000),
  };
  ASSERT_EQ(align_chunks_to_first_voice(chunks, kLog, RecordedPcm{audio, 48000, 2}), 1900);
  EXPECT_EQ(chunks[0].start_ms, 1600);
  EXPECT_TRUE(chunks[0].start_ms.is_number_integer());
  EXPECT_EQ(chunks[0].end_ms, 2300);
  EXPECT_EQ(chunks[0].word_marks, (std::vector<WordMark>{{0, 1600}, {4, 0}}));
  EXPECT_EQ(chunks[1].start_ms, 1100);
  EXPECT_TRUE(chunks[1].end_ms.is_null());
  EXPECT_TRUE(chunks[2].start_ms.is_null());
  EXPECT_EQ(chunks[2].end_ms, 7100);
}

TEST(Alignment, TimesBelowTheShiftBecomeZero) {
  // Onset 20 ms; earliest start 1000 gives shift 900.
  const std::vector<std::string> audio = {windows(48000, 1, repeat(9000, 3))};
  std::vector<TranscriptChunk> chunks = {make_chunk(1000, 1200, {{0, 1000}, {3, 1100}}), make_chunk(2000, 800),
                                         make_chunk(5000, 5100, {{0, -50}})};
  ASSERT_EQ(align_chunks_to_first_voice(chunks, kLog, RecordedPcm{audio, 48000, 1}), 900);
  EXPECT_EQ(chunks[0].start_ms, 100);
  EXPECT_EQ(chunks[0].word_marks, (std::vector<WordMark>{{0, 100}, {3, 200}}));
  EXPECT_EQ(chunks[1].end_ms, 0);
  EXPECT_EQ(chunks[2].word_marks, (std::vector<WordMark>{{0, 0}}));
}

TEST(Alignment, GateKeepsEverythingUnchanged) {
  const std::vector<std::string> audio = {windows(48000, 2, repeat(9000, 10))};
  const std::vector<std::string> empty_audio;
  ordered_json mta_log = ordered_json::array(
      {{{"tokens", ordered_json::array()}, {"mta", {{"active", false}}}}, "not a map",
       {{"tokens", ordered_json::array()}, {"mta", {{"active", 1}}}}});
  struct Case {
    std::string name;
    ordered_json log;
    RecordedPcm pcm;
    std::vector<TranscriptChunk> chunks;
  };
  std::vector<Case> cases = {
      {"audio clock active in any message", mta_log, {audio, 48000, 2}, {make_chunk(1000, 1100)}},
      {"no audio", kLog, {empty_audio, 48000, 2}, {make_chunk(1000, 1100)}},
      {"zero sample rate", kLog, {audio, 0, 2}, {make_chunk(1000, 1100)}},
      {"no sample rate", kLog, {audio, std::nullopt, 2}, {make_chunk(1000, 1100)}},
      {"zero channels", kLog, {audio, 48000, 0}, {make_chunk(1000, 1100)}},
      {"no chunks", kLog, {audio, 48000, 2}, {}},
      {"no numeric start", kLog, {audio, 48000, 2}, {make_chunk(nullptr, 1100), make_chunk("900", 1000)}},
  };
  // The WAV kept beside the live encoder is not the run's audio data: a
  // session's times do not depend on which of its two files is saved.
  RecordedPcm beside{audio, 48000, 2};
  beside.beside_live_encoder = true;
  cases.push_back({"the recording beside the live encoder", kLog, beside, {make_chunk(1000, 1100)}});
  for (auto& c : cases) {
    const ordered_json before = as_json(c.chunks);
    EXPECT_EQ(align_chunks_to_first_voice(c.chunks, c.log, c.pcm), 0) << c.name;
    EXPECT_EQ(as_json(c.chunks), before) << c.name;
  }
}
