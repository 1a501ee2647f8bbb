#include "engine/unsent_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio_skips.h"

namespace tirsano::engine {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

std::string unsent(const char* seconds) {
  return std::string("[audio] ") + seconds + " s of captured audio never reached the provider; it is in the recording";
}

// 100 bytes a second; a slow link lets 1 byte go each time.
TEST(UnsentAudioTeller, AStretchOfLossIsToldAtOnceThenAFewTimesAMinuteAndTheRestAtTheStop) {
  UnsentAudioTeller teller(100);
  const auto t0 = UnsentAudioTeller::Clock::time_point{} + 1h;
  EXPECT_EQ(teller.due(t0), Lines{});
  teller.skipped(10, 3, true);
  EXPECT_EQ(teller.due(t0), (Lines{dropped_chunks_line(3), unsent("0.1")}));
  // Every 20 ms for a minute: the seconds each 10 s, the chunks each 20 s,
  // the sums whole.
  Lines told;
  for (int ms = 20; ms <= 60000; ms += 20) {
    teller.skipped(1, 3 + ms / 20, true);
    for (auto& l : teller.due(t0 + std::chrono::milliseconds(ms))) told.push_back(std::move(l));
  }
  EXPECT_EQ(told, (Lines{unsent("5.0"), dropped_chunks_line(1003), unsent("5.0"), unsent("5.0"),
                         dropped_chunks_line(2003), unsent("5.0"), unsent("5.0"), dropped_chunks_line(3003),
                         unsent("5.0")}));
  // The link caught up 5 s after the last line: the rest waits for the
  // period, then goes.
  // A sender waits for the next line without looking meanwhile.
  EXPECT_EQ(teller.next_due(), std::nullopt);
  teller.skipped(1, 3004, true);
  EXPECT_EQ(teller.next_due(), t0 + 70s);
  EXPECT_EQ(teller.due(t0 + 65s), Lines{});
  EXPECT_EQ(teller.due(t0 + 70s), Lines{unsent("0.01")});
  EXPECT_EQ(teller.next_due(), t0 + 80s);
  EXPECT_EQ(teller.due(t0 + 80s), Lines{dropped_chunks_line(3004)});
  EXPECT_EQ(teller.next_due(), std::nullopt);
  EXPECT_EQ(teller.due(t0 + 90s), Lines{});
  // The stop tells the seconds left with what its caller adds; a sum that
  // holds audio not recorded never says it is in the recording.
  teller.skipped(50, 3010, false);
  EXPECT_EQ(teller.at_stop(100, true), Lines{unsent_audio_line(150, 100, false)});
  EXPECT_EQ(teller.at_stop(0, true), Lines{});
}

// Each line is true of all it sums: in the recording only when every
// stretch in it is, and never once the recording stopped.
TEST(UnsentAudioTeller, InTheRecordingOnlyWhenAllOfTheSumIs) {
  const auto t0 = UnsentAudioTeller::Clock::time_point{} + 1h;
  const struct {
    const char* name;
    std::vector<bool> stretches;  // each skip's own word
    bool stopped_after_first;
    bool in_recording;
  } cases[] = {
      {"all recorded", {true, true}, false, true},
      {"the first not recorded", {false, true}, false, false},
      {"the last not recorded", {true, false}, false, false},
      {"the recording stopped between", {true, true}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnsentAudioTeller teller(100);
    bool first = true;
    for (const bool recorded : c.stretches) {
      teller.skipped(50, 0, recorded);
      if (first && c.stopped_after_first) teller.recording_stopped();
      first = false;
    }
    EXPECT_EQ(teller.due(t0), Lines{unsent_audio_line(100, 100, c.in_recording)});
    // The next stretch starts afresh, unless the recording stopped.
    teller.skipped(50, 0, true);
    EXPECT_EQ(teller.at_stop(0, true), Lines{unsent_audio_line(50, 100, !c.stopped_after_first)});
  }
}

TEST(UnsentAudioTeller, TheSecondsToldSumWhatWasSkipped) {
  UnsentAudioTeller teller(1000);
  const auto t0 = UnsentAudioTeller::Clock::time_point{} + 1h;
  double told = 0;
  const auto add = [&](const Lines& lines) {
    for (const auto& l : lines)
      if (l.find("never reached") != std::string::npos) told += std::stod(l.substr(8));
  };
  for (int i = 0; i < 1000; ++i) {
    teller.skipped(40, i, true);
    add(teller.due(t0 + std::chrono::milliseconds(i * 40)));
  }
  add(teller.at_stop(0, true));
  EXPECT_NEAR(told, 40.0, 0.1);
}

TEST(AudioSkips, SkipsThatMoveLittleJoinAndTheEndFollowsTheLast) {
  AudioSkips skips;
  EXPECT_EQ(skips.timeline_end(500), std::nullopt) << "nothing sent";
  skips.sent_to(100);
  EXPECT_EQ(skips.timeline_end(500), 600);
  // A slow link: a chunk of 10 frames sent, one of 10 let go, again and
  // again; skips join while they move the audio by at most 50 frames.
  for (std::int64_t p = 100; p <= 1000; p += 10) skips.skip_to(p, 500 + 2 * p - 100, 50);
  skips.sent_to(1010);
  EXPECT_EQ(skips.entries(), 16u);
  for (std::int64_t p = 100; p <= 1000; ++p) {
    const std::int64_t exact = 500 + (p / 10) * 10 - 100;
    EXPECT_GE(*skips.offset_at(p), exact) << p;
    EXPECT_LE(*skips.offset_at(p), exact + 50) << p;
  }
  // After the stretch, the last place holds exactly.
  EXPECT_EQ(skips.offset_at(1000), 500 + 1000 - 100);
  EXPECT_EQ(skips.timeline_end(500), 1010 + 500 + 1000 - 100);
  // One long skip never joins: the audio after it is exact.
  skips.skip_to(1010, 500 + 1010 + 900 + 5000, 50);
  EXPECT_EQ(skips.offset_at(1010), 500 + 900 + 5000);
  EXPECT_EQ(skips.offset_at(1009), 500 + 1000 - 100);
  // Without the bound each skip keeps its own entry.
  AudioSkips exact;
  for (std::int64_t p = 100; p <= 1000; p += 10) exact.skip_to(p, 500 + 2 * p - 100);
  EXPECT_EQ(exact.entries(), 91u);
  // A skip recorded for a chunk never sent moves nothing received.
  exact.sent_to(1000);
  EXPECT_EQ(exact.timeline_end(500), 1000 + 500 + 990 - 100);
}

// A link that lets audio go between every chunk for hours: the list keeps
// its bound, and recent audio keeps its exact place.
TEST(AudioSkips, TheListKeepsItsBoundAndRecentAudioItsPlace) {
  AudioSkips skips;
  const auto n = static_cast<std::int64_t>(3 * AudioSkips::MAX_ENTRIES);
  // Each skip moves the audio by 990 frames: none joins another.
  for (std::int64_t i = 1; i <= n; ++i) skips.skip_to(i * 10, i * 1000);
  EXPECT_EQ(skips.entries(), AudioSkips::MAX_ENTRIES);
  for (std::int64_t i = n - 100; i <= n; ++i) EXPECT_EQ(skips.offset_at(i * 10), i * 990) << i;
  EXPECT_EQ(skips.offset_at(5), std::nullopt) << "before the first skip";
  EXPECT_EQ(skips.offset_at(10), 990) << "the first skip keeps its place";
}

}  // namespace
}  // namespace tirsano::engine
