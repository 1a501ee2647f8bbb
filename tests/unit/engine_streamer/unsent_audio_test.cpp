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


// At the stop, a provider that did not finish: what it was sent past its
// answers may not have reached it. What its TCP never acknowledged is lost
// for certain only where the end was a reset (or it finished, and then
// nothing else is in doubt); an end in order may still deliver it.
// 100 bytes a second.
TEST(StreamEnd, WhatMayNotHaveReachedAProviderThatDidNotFinish) {
  struct Case {
    const char* name;
    StreamEnd end;
    std::int64_t surely;
    std::int64_t unconfirmed;
    std::string line;
  };
  const std::string head = "[audio] the provider did not finish the stream: ";
  const Case cases[] = {
      {"finished: nothing in doubt", {true, false, 2600, 2130, 0, 2130}, 0, 0, ""},
      {"finished, though its TCP had not acknowledged the last", {true, false, 2600, 2130, 40, 2130}, 40, 0, ""},
      {"ended in order, behind its answers",
       {false, false, 2600, 2130, 70, 21300},
       0,
       470,
       head + "its answers stop at 21.3 s of the session's audio; the 4.7 s sent to it after that may not have "
              "reached it; it is in the recording"},
      {"reset: what was never acknowledged is told apart",
       {false, true, 2600, 2130, 70, 21300},
       70,
       400,
       head + "its answers stop at 21.3 s of the session's audio; the 4.0 s sent to it after that may not have "
              "reached it; it is in the recording"},
      {"its place unknown", {false, false, 2600, 2130, 0, std::nullopt}, 0, 470,
       head + "the last 4.7 s sent to it may not have reached it; it is in the recording"},
      {"answers past what was sent", {false, false, 2600, 9999, 0, 30000}, 0, 0, ""},
      {"no answer at all", {false, false, 2600, 0, 0, 0}, 0, 2600,
       head + "its answers stop at 0.0 s of the session's audio; the 26.0 s sent to it after that may not have "
              "reached it; it is in the recording"},
      {"a little", {false, false, 2600, 2597, 0, 25970}, 0, 3,
       head + "its answers stop at 26.0 s of the session's audio; the 0.03 s sent to it after that may not have "
              "reached it; it is in the recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(surely_undelivered_bytes(c.end), c.surely);
    EXPECT_EQ(unconfirmed_bytes(c.end), c.unconfirmed);
    EXPECT_EQ(unconfirmed_audio_line(c.end, 100, true), c.line);
  }
  // Not in the recording: the line does not say it is.
  const StreamEnd behind{false, false, 2600, 2130, 0, 21300};
  EXPECT_EQ(unconfirmed_audio_line(behind, 100, false),
            head + "its answers stop at 21.3 s of the session's audio; the 4.7 s sent to it after that may not have "
                   "reached it");
}

// How far into its audio a provider's message shows it got: the latest end
// of any token, or the audio it says it processed; nothing from values that
// are not usable times.
TEST(StreamEnd, HowFarTheProviderAnswered) {
  using common::ordered_json;
  const struct {
    const char* message;
    double ms;
  } cases[] = {
      {R"({"tokens": [{"text": "a", "start_ms": 100, "end_ms": 300}, {"text": "b", "end_ms": 1300}]})", 1300},
      {R"({"tokens": [{"text": "a", "end_ms": 300}], "total_audio_proc_ms": 2040})", 2040},
      {R"({"tokens": [], "final_audio_proc_ms": 900})", 0},
      {R"({"tokens": [{"end_ms": "1200"}, {"end_ms": null}, 7, {"end_ms": -5}, {"end_ms": 40.5}]})", 40.5},
      {R"({"tokens": "none", "total_audio_proc_ms": true})", 0},
      {R"([1, 2])", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answered_audio_ms(ordered_json::parse(c.message)), c.ms) << c.message;
  }
}

}  // namespace
}  // namespace tirsano::engine
