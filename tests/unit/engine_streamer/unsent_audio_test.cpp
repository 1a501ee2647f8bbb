#include "engine/unsent_audio.h"

#include <gtest/gtest.h>

#include <chrono>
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
  teller.skipped(1, 3004, true);
  EXPECT_EQ(teller.due(t0 + 65s), Lines{});
  EXPECT_EQ(teller.due(t0 + 70s), Lines{unsent("0.01")});
  EXPECT_EQ(teller.due(t0 + 80s), Lines{dropped_chunks_line(3004)});
  EXPECT_EQ(teller.due(t0 + 90s), Lines{});
  // The stop tells the seconds left with what its caller adds.
  teller.skipped(50, 3010, false);
  EXPECT_EQ(teller.at_stop(100, true), Lines{unsent("1.5")});
  EXPECT_EQ(teller.at_stop(0, true), Lines{});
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

}  // namespace
}  // namespace tirsano::engine
