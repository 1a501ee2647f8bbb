#include "modes/token_timing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace tirsano;
using modes::ordered_json;
using modes::TokenTiming;
using modes::TokenTimingPolicy;
using modes::TokenTimingSettings;

namespace {

constexpr std::int64_t kRate = 16000;  // mono: 32 bytes per ms

ordered_json tok(ordered_json start, ordered_json end, const char* text = "a", ordered_json speaker = nullptr,
                 bool is_final = true) {
  ordered_json t;
  t["text"] = text;
  t["start_ms"] = start;
  t["end_ms"] = end;
  if (!speaker.is_null()) t["speaker"] = speaker;
  t["is_final"] = is_final;
  return t;
}

struct Harness {
  std::int64_t recorded_ms = 0;
  std::vector<std::string> lines;
  std::shared_ptr<engine::TimekeeperClient> tk;
  std::unique_ptr<TokenTiming> timing;

  Harness(TokenTimingPolicy policy, bool clock, bool debug = true) {
    if (clock) tk = engine::TimekeeperClient::start(kRate, 1);
    TokenTimingSettings s;
    s.policy = policy;
    s.tk = tk;
    s.recorded_bytes = [this]() -> std::optional<std::int64_t> { return recorded_ms * 32; };
    s.sample_rate = kRate;
    s.channels = 1;
    s.debug = debug;
    s.debug_sink = [this](const std::string& l) { lines.push_back(l); };
    timing = std::make_unique<TokenTiming>(s);
  }
  void advance_clock_ms(std::int64_t ms) { tk->inc_bytes(ms * 32); }
  ordered_json time(ordered_json tokens) { return timing->time_message(tokens); }
  bool has_line(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TokenTimingPolicy transcription(bool in_memory = false, bool record_or_endpoint = false) {
  return TokenTimingPolicy::transcription(in_memory, record_or_endpoint);
}

}  // namespace

TEST(TokenTimingFallback, FirstConnectionStartsAtZeroWithoutLine) {
  Harness h(transcription(), false);
  h.timing->start_connection();
  EXPECT_EQ(h.timing->session_offset_ms(), 0);
  EXPECT_FALSE(h.has_line("[sync] reconnect offset"));
}

TEST(TokenTimingFallback, ReconnectOffsetIsClampedAroundTheLastEnd) {
  struct Case {
    bool in_memory;
    std::int64_t recorded;
    std::int64_t offset;
  } cases[] = {{true, 12000, 10040}, {true, 9000, 9850}, {false, 12000, 10000}};
  for (const auto& c : cases) {
    Harness h(transcription(c.in_memory), false);
    h.timing->start_connection();
    h.time(ordered_json::array({tok(0, 10000)}));  // < 300 ms recorded: no correction, no bias
    ASSERT_EQ(h.timing->last_global_end_ms(), 10000);
    h.recorded_ms = c.recorded;
    h.timing->start_connection();
    EXPECT_EQ(h.timing->session_offset_ms(), c.offset) << c.recorded;
  }
  Harness h(transcription(true), false);
  h.timing->start_connection();
  h.time(ordered_json::array({tok(0, 10000)}));
  h.recorded_ms = 12000;
  h.timing->start_connection();
  EXPECT_EQ(h.lines.back(), "[sync] reconnect offset last_end=10000 audio_ms=12000 delta=40 -> session_offset_ms=10040");
}

TEST(TokenTimingFallback, InitialCorrection) {
  struct Case {
    std::int64_t recorded;
    std::int64_t first_start;
    bool applied;
    std::int64_t offset;
  } cases[] = {{250, 1200, false, 0}, {1500, 1200, true, 150}, {1500, 5000, true, 0}};
  for (const auto& c : cases) {
    Harness h(transcription(true), false);
    h.recorded_ms = c.recorded;
    h.timing->start_connection();
    h.time(ordered_json::array({tok(c.first_start, c.first_start + 100)}));
    EXPECT_EQ(h.timing->initial_corr_applied(), c.applied);
    if (c.applied) {
      EXPECT_EQ(h.timing->session_offset_ms(), c.offset) << c.first_start;
    }
  }
  Harness h(transcription(true), false);
  h.recorded_ms = 250;
  h.timing->start_connection();
  h.time(ordered_json::array({tok(100, 200)}));
  EXPECT_EQ(h.lines.front(), "[sync_init_skip] audio_sent=250ms < 300ms; deferring initial correction");
  h.recorded_ms = 1500;
  h.time(ordered_json::array({tok(1200, 1300)}));
  EXPECT_TRUE(h.has_line("[sync_init] first_start=1200ms audio_sent=1500ms delta=-300ms corr=-150ms new_offset=150ms"));
}

TEST(TokenTimingFallback, GlobalBiasOncePerRunWithSoftCap) {
  struct Case {
    std::int64_t first_start;
    bool record_or_endpoint;
    std::int64_t bias;  // 0: none applied
  } cases[] = {{599, false, 0}, {600, false, 400}, {600, true, 480}, {1000, false, 400}, {1000, true, 880}};
  for (const auto& c : cases) {
    Harness h(transcription(false, c.record_or_endpoint), false);
    h.timing->start_connection();
    auto adj = h.time(ordered_json::array({tok(c.first_start, c.first_start + 500)}));
    EXPECT_EQ(h.timing->bias_applied(), c.bias != 0) << c.first_start;
    EXPECT_EQ(adj[0]["start_ms"], c.first_start - c.bias) << c.first_start;
    EXPECT_EQ(h.timing->last_global_end_ms(), c.first_start + 500 - c.bias);
  }
  Harness h(transcription(), false);
  h.timing->start_connection();
  h.time(ordered_json::array({tok(1000, 1500)}));
  auto adj = h.time(ordered_json::array({tok(3000, 3500)}));
  EXPECT_EQ(adj[0]["start_ms"], 3000);  // applied once: the offset stayed at 0
}

TEST(TokenTimingClock, DecoderBiasEstimate) {
  struct Case {
    std::int64_t base;
    std::int64_t first_start;
    std::int64_t clock_at_message;
    std::optional<std::int64_t> bias;
  } cases[] = {{5000, 800, 6100, 0}, {0, 480, 299, std::nullopt}, {0, 480, 300, 300}, {0, 5000, 400, 2500}};
  for (const auto& c : cases) {
    Harness h(transcription(), true);
    h.advance_clock_ms(c.base);
    h.timing->start_connection();
    EXPECT_EQ(h.timing->session_base_ms(), c.base);
    h.advance_clock_ms(c.clock_at_message - c.base);
    h.time(ordered_json::array({tok(c.first_start, c.first_start + 100)}));
    EXPECT_EQ(h.timing->decoder_bias_ms(), c.bias) << c.clock_at_message;
  }
}

TEST(TokenTimingClock, RebasedTimesNeverBeforeTheConnection) {
  Harness h(transcription(), true);
  h.advance_clock_ms(5000);
  h.timing->start_connection();
  h.advance_clock_ms(820);  // cur 5820: est = 5000 + 1000 - 5820 + 120 = 300
  auto first = h.time(ordered_json::array({tok(1000, 1100)}));
  ASSERT_EQ(h.timing->decoder_bias_ms(), 300);
  EXPECT_EQ(first[0]["start_ms"], 5700);
  auto second = h.time(ordered_json::array({tok(200, 300), tok(1000.9, 1200)}));
  EXPECT_EQ(second[0]["start_ms"], 5000);
  EXPECT_EQ(second[1]["start_ms"], 5700);
  EXPECT_TRUE(second[1]["start_ms"].is_number_integer());
  ASSERT_EQ(h.timing->session_segments().size(), 1u);
  EXPECT_EQ(h.timing->session_segments()[0].session_id, 1);
  EXPECT_EQ(h.timing->session_segments()[0].base_ms, 5000);
  EXPECT_EQ(h.lines.front(), "[sync_mta] session_base_ms=5000 frames_at_start=80000");
}

// A connection whose sender first sends again what the last one never
// delivered: the provider's times start that much earlier in the recording.
TEST(TokenTimingClock, AConnectionThatSendsLostAudioAgainStartsWhereThatAudioIs) {
  struct Case {
    std::int64_t resent_ms;
    std::int64_t base_ms;
  } cases[] = {{0, 5000}, {1500, 3500}, {5000, 0}, {9000, 0}};
  for (const auto& c : cases) {
    Harness h(transcription(), true);
    h.timing->start_connection();
    h.advance_clock_ms(400);
    h.time(ordered_json::array({tok(100, 200)}));  // bias 0
    h.advance_clock_ms(4600);
    h.timing->start_connection(c.resent_ms * 16);
    EXPECT_EQ(h.timing->session_base_ms(), c.base_ms) << c.resent_ms;
    EXPECT_EQ(h.timing->session_base_frames(), c.base_ms * 16) << c.resent_ms;
    EXPECT_EQ(h.timing->session_segments().back().base_ms, c.base_ms);
    EXPECT_EQ(h.time(ordered_json::array({tok(100, 200)}))[0]["start_ms"], c.base_ms + 100) << c.resent_ms;
  }
  // Without the clock, the reconnect offset reads the recording less the
  // audio sent again.
  Harness h(transcription(true), false);
  h.timing->start_connection();
  h.time(ordered_json::array({tok(0, 10000)}));
  h.recorded_ms = 12000;
  h.timing->start_connection(2000 * 16);
  EXPECT_EQ(h.timing->session_offset_ms(), 10000);
}

TEST(TokenTimingClock, AfterASkipOverAudioNeverSentTimesFollowTheRecording) {
  Harness h(transcription(), true);
  h.timing->start_connection();
  h.advance_clock_ms(400);
  h.time(ordered_json::array({tok(100, 200)}));  // bias 0
  h.advance_clock_ms(4600);
  auto skips = std::make_shared<engine::AudioSkips>();
  h.timing->start_connection(0, skips);
  // A skip that lands where the connection starts moves nothing; 20 s let
  // go unsent after 3 s of this connection's audio move what follows.
  skips->skip_to(0, 5000 * 16);
  skips->skip_to(3000 * 16, (5000 + 3000 + 20000) * 16);
  const struct {
    std::int64_t provider_ms;
    std::int64_t shown_ms;
  } cases[] = {{0, 5000}, {2999, 7999}, {3000, 28000}, {3500, 28500}};
  for (const auto& c : cases) {
    EXPECT_EQ(h.time(ordered_json::array({tok(c.provider_ms, c.provider_ms + 50)}))[0]["start_ms"], c.shown_ms)
        << c.provider_ms;
  }
  // The next connection starts clean.
  h.advance_clock_ms(1000);
  h.timing->start_connection();
  EXPECT_EQ(h.time(ordered_json::array({tok(3500, 3600)}))[0]["start_ms"], 6000 + 3500);
}

// Where a connection's own time lies in the recording, unmoved by any
// decoder bias: after the audio sent again first, past the skips of audio
// never sent; unknown when the connection's start is.
TEST(TokenTimingClock, AConnectionsOwnTimeHasItsPlaceInTheRecording) {
  Harness h(transcription(), true);
  EXPECT_EQ(h.timing->timeline_ms_at(100), std::nullopt) << "before any connection";
  h.timing->start_connection();
  h.advance_clock_ms(5000);
  auto skips = std::make_shared<engine::AudioSkips>();
  // 2 s sent again first: the connection's audio starts at 3 s.
  h.timing->start_connection(2000 * 16, skips);
  // 10 s let go unsent after 4 s of this connection's audio.
  skips->skip_to(4000 * 16, (3000 + 4000 + 10000) * 16);
  const struct {
    double provider_ms;
    std::optional<std::int64_t> at_ms;
  } cases[] = {{0, 3000}, {1500, 4500}, {3999, 6999}, {4000, 17000}, {4250.5, 17250}, {-1, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(h.timing->timeline_ms_at(c.provider_ms), c.at_ms) << c.provider_ms;
}

// Without the clock, audio recorded after the last connection's audio ended
// and never sent comes on top of the reconnect's small step toward what was sent.
TEST(TokenTimingFallback, NextConnectionAfterUnsentAudioSitsAtItsPlaceInTheRecording) {
  struct Case {
    const char* name;
    std::int64_t sent_ms;         // what the first connection sent
    std::int64_t undelivered_ms;  // of that, what its TCP never delivered (the store no longer holds it)
    std::int64_t unsent_ms;       // recorded after it, never sent
    std::int64_t offset;          // of the next connection
  } cases[] = {
      {"nothing unsent: the step alone", 10300, 0, 0, 10040},
      {"an outage past the store", 10300, 0, 15900, 10040 + 15900},
      {"audio behind the last token", 9000, 0, 15900, 9850 + 15900},
      {"sent and never delivered, then let go", 12300, 2000, 15900, 10040 + 2000 + 15900},
  };
  for (const auto& c : cases) {
    Harness h(transcription(true), false);
    auto first = std::make_shared<engine::AudioSkips>();
    h.timing->start_connection(0, first);
    h.time(ordered_json::array({tok(0, 10000)}));
    first->sent_to(c.sent_ms * 16);
    h.recorded_ms = c.sent_ms + c.unsent_ms;
    auto next = std::make_shared<engine::AudioSkips>();
    h.timing->start_connection(0, next, c.undelivered_ms * 16);
    EXPECT_EQ(h.timing->session_offset_ms(), c.offset) << c.name;
    // The next connection's sender skips to where its audio lies: nothing
    // more moves its captions.
    next->skip_to(0, h.recorded_ms * 16);
    h.timing->time_message(ordered_json::array({tok(500, 700)}));  // the initial correction: +150
    EXPECT_EQ(h.time(ordered_json::array({tok(1000, 1200)}))[0]["start_ms"], c.offset + 150 + 1000) << c.name;
  }
  // A skip inside the last connection, before its last token, moved that
  // token already: only what came after its audio ended is added.
  Harness h(transcription(true), false);
  auto first = std::make_shared<engine::AudioSkips>();
  h.timing->start_connection(0, first);
  first->skip_to(5000 * 16, 8000 * 16);  // 3 s let go after 5 s
  first->sent_to(10000 * 16);
  h.recorded_ms = 9000;  // the first correction finds nothing to correct
  EXPECT_EQ(h.time(ordered_json::array({tok(9000, 9800)}))[0]["end_ms"], 12800);
  h.recorded_ms = 13000 + 2000;  // then 2 s more never sent
  auto second = std::make_shared<engine::AudioSkips>();
  h.timing->start_connection(0, second);
  EXPECT_EQ(h.timing->session_offset_ms(), 12800 + 40 + 2000);
  // A connection that sent nothing leaves where the provider's audio ended.
  h.time(ordered_json::array({tok(0, 100)}));  // its first correction: +150
  h.recorded_ms = 15000 + 3000;
  h.timing->start_connection(0, std::make_shared<engine::AudioSkips>());
  EXPECT_EQ(h.timing->session_offset_ms(), 12800 + 40 + 2000 + 150 + 100 - 150 + 5000);
}

// A token whose span the sender skipped over keeps its start and its length.
TEST(TokenTiming, ATokenAcrossASkipKeepsItsOwnLength) {
  for (const bool clock : {true, false}) {
    Harness h(transcription(true), clock);
    auto skips = std::make_shared<engine::AudioSkips>();
    h.timing->start_connection(0, skips);
    h.recorded_ms = 400;
    if (clock) h.advance_clock_ms(400);
    // Neither a decoder bias nor a first correction.
    h.time(ordered_json::array({clock ? tok(100, 200) : tok(400, 500)}));
    // 5 s let go unsent at 3000 ms of the provider's audio.
    skips->skip_to(3000 * 16, (3000 + 5000) * 16);
    const struct {
      std::int64_t start, end, shown_start, shown_end;
    } cases[] = {
        {2800, 3050, 2800, 3050}, {2999, 3249, 2999, 3249}, {3000, 3250, 8000, 8250}, {3100, 3300, 8100, 8300}};
    for (const auto& c : cases) {
      auto adj = h.time(ordered_json::array({tok(c.start, c.end)}));
      EXPECT_EQ(adj[0]["start_ms"], c.shown_start) << clock << " " << c.start;
      EXPECT_EQ(adj[0]["end_ms"], c.shown_end) << clock << " " << c.start;
    }
    // A token with an end only is moved by what was skipped before it.
    ordered_json end_only = tok(0, 3500);
    end_only.erase("start_ms");
    EXPECT_EQ(h.time(ordered_json::array({end_only}))[0]["end_ms"], 8500) << clock;
  }
}

// Provider times at the ends of the 64-bit range saturate on both paths.
TEST(TokenTiming, TimesAtTheEndsOfTheRangeSaturate) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  {
    Harness h(transcription(), true);
    h.timing->start_connection();
    h.advance_clock_ms(400);
    auto adj = h.time(ordered_json::array({tok(kMax, kMax)}));
    EXPECT_EQ(h.timing->decoder_bias_ms(), 2500);
    EXPECT_EQ(adj[0]["start_ms"], kMax - 2500);
  }
  {
    Harness h(transcription(), true);
    h.timing->start_connection();
    h.advance_clock_ms(400);
    auto adj = h.time(ordered_json::array({tok(kMin, kMin)}));
    EXPECT_EQ(h.timing->decoder_bias_ms(), 0);
    EXPECT_EQ(adj[0]["start_ms"], 0);
  }
  {
    // The global bias moves an end of kMin: it stays at 0, not wrapped.
    Harness h(transcription(), false);
    h.timing->start_connection();
    auto adj = h.time(ordered_json::array({tok(1000, kMin)}));
    EXPECT_EQ(adj[0]["start_ms"], 600);
    EXPECT_EQ(adj[0]["end_ms"], 0);
  }
  {
    // A reconnect offset added to kMax.
    Harness h(transcription(), false);
    h.timing->start_connection();
    h.time(ordered_json::array({tok(0, 10000)}));
    h.timing->start_connection();
    ASSERT_EQ(h.timing->session_offset_ms(), 10000);
    auto adj = h.time(ordered_json::array({tok(kMax, kMax)}));
    EXPECT_EQ(adj[0]["start_ms"], kMax - 400);
    EXPECT_EQ(h.timing->last_global_end_ms(), kMax - 400);
  }
  {
    // The initial correction with a start of kMin.
    Harness h(transcription(true), false);
    h.recorded_ms = 1500;
    h.timing->start_connection();
    auto adj = h.time(ordered_json::array({tok(kMin, 100)}));
    EXPECT_EQ(h.timing->session_offset_ms(), 150);
    EXPECT_EQ(adj[0]["start_ms"], kMin + 150);
  }
}

TEST(TokenTiming, SpeakersControlTokensAndOtherEntries) {
  Harness h(transcription(), true);
  h.timing->start_connection();
  h.time(ordered_json::array({tok(0, 10, "a", 1), tok(0, 10, "b", 2)}));
  h.timing->start_connection();
  ordered_json end_token = tok(100, 200, "<end>", 1);
  auto adj = h.time(ordered_json::array({tok(0, 10, "a", 1), tok(0, 10, "b", " 2 "), tok(0, 10, "c", 0),
                                         tok(0, 10, "d", true), tok(0, 10, "e", "A"), end_token, 42}));
  EXPECT_EQ(adj[0]["speaker"], 3);
  EXPECT_EQ(adj[1]["speaker"], "4");
  EXPECT_EQ(adj[2]["speaker"], 0);
  EXPECT_EQ(adj[3]["speaker"], true);
  EXPECT_EQ(adj[4]["speaker"], "A");
  EXPECT_EQ(adj[5], end_token);
  EXPECT_EQ(adj[6], 42);
  EXPECT_EQ(h.timing->highest_speaker_number(), 4);
  EXPECT_THROW(h.time(nullptr), std::invalid_argument);
}

TEST(TokenTiming, FirstTokenLineOncePerRunAndOnlyWithDebug) {
  Harness h(transcription(), false);
  h.timing->start_connection();
  h.time(ordered_json::array({tok(10, 20, "x", nullptr, false)}));
  EXPECT_FALSE(h.has_line("[sync_first]"));
  h.time(ordered_json::array({tok(50, 60)}));
  h.time(ordered_json::array({tok(70, 80)}));
  int count = 0;
  for (const auto& l : h.lines) count += l.rfind("[sync_first]", 0) == 0;
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(h.has_line("[sync_first] token_start=50ms audio_sent=0ms delta=50ms offset=0"));

  Harness quiet(transcription(), false, /*debug=*/false);
  quiet.timing->start_connection();
  quiet.time(ordered_json::array({tok(50, 60)}));
  EXPECT_TRUE(quiet.lines.empty());
}

TEST(TokenTimingTranslation, WorkedExamples) {
  {
    Harness h(TokenTimingPolicy::translation(false), true);
    h.timing->start_connection();
    h.advance_clock_ms(350);
    auto adj = h.time(ordered_json::array({tok(480, 700)}));
    EXPECT_EQ(h.timing->decoder_bias_ms(), 250);
    EXPECT_EQ(adj[0]["start_ms"], 230);
    EXPECT_EQ(adj[0]["end_ms"], 450);
    EXPECT_EQ(h.timing->last_global_end_ms(), 450);
  }
  {
    Harness h(TokenTimingPolicy::translation(false), false);
    h.timing->start_connection();
    auto adj = h.time(ordered_json::array({tok(700, 900)}));
    EXPECT_EQ(h.lines[0], "[sync_init_skip] audio_sent=0ms < 300ms; deferring initial correction");
    EXPECT_EQ(adj[0]["start_ms"], 120);
    EXPECT_EQ(adj[0]["end_ms"], 320);
    EXPECT_EQ(h.lines[1], "[sync_bias] applied global_bias_ms=580ms; new session_offset_ms=0");
    adj = h.time(ordered_json::array({tok(1500, 1600)}));
    EXPECT_EQ(h.timing->session_offset_ms(), -1180);  // not floored in this mode
    EXPECT_EQ(adj[0]["start_ms"], 320);
    EXPECT_EQ(h.lines[2], "[sync_init_pre] first_start_raw=1500ms audio_sent=320ms delta0=1180ms corr=1180ms "
                          "new_session_offset=-1180ms");
  }
  {
    // Recorded length read while the live encoder takes the recording: 0.
    Harness h(TokenTimingPolicy::translation(true), false);
    h.timing->start_connection();
    h.time(ordered_json::array({tok(0, 900)}));
    h.timing->start_connection();
    EXPECT_EQ(h.timing->session_offset_ms(), 750);
  }
  {
    Harness h(TokenTimingPolicy::translation(false), false);
    h.timing->start_connection();
    auto adj = h.time(ordered_json::array({tok(1234.9, 1300.5)}));
    EXPECT_TRUE(adj[0]["start_ms"].is_number_float());
  }
}

TEST(TokenTiming, RecordedLengthUsesFramesThenSecondsThenMilliseconds) {
  TokenTimingSettings s;
  s.policy = transcription(true);
  s.recorded_bytes = []() -> std::optional<std::int64_t> { return 32032; };
  s.sample_rate = 16000;
  s.channels = 1;
  EXPECT_EQ(TokenTiming(s).recorded_audio_ms(), 1000);
}

TEST(TokenTimingTranslation, ClockPathExamples) {
  {
    Harness h(TokenTimingPolicy::translation(false), true);
    h.timing->start_connection();
    h.advance_clock_ms(290);  // under 300 ms: no estimate yet, times pass unbiased
    auto adj = h.time(ordered_json::array({tok(480, 700)}));
    EXPECT_FALSE(h.timing->decoder_bias_ms());
    EXPECT_EQ(adj[0]["start_ms"], 480);
    h.advance_clock_ms(60);
    h.time(ordered_json::array({tok(480, 700)}));
    EXPECT_EQ(h.lines.back(), "[bias_mta] base=0 first_start=480 cur=350 -> decoder_bias_ms=250");
    // A second connection after 2000 ms of audio keeps the bias; nothing is
    // placed before its mark.
    h.advance_clock_ms(1650);
    h.timing->start_connection();
    adj = h.time(ordered_json::array({tok(100, 200), tok(900, 1000)}));
    EXPECT_EQ(adj[0]["start_ms"], 2000);
    EXPECT_EQ(adj[1]["start_ms"], 2650);
    EXPECT_EQ(h.timing->session_segments().back().session_id, 2);
    // An empty message changes nothing.
    const ordered_json end_before = h.timing->last_global_end_ms();
    EXPECT_EQ(h.time(ordered_json::array()), ordered_json::array());
    EXPECT_EQ(h.timing->last_global_end_ms(), end_before);
  }
}

TEST(TokenTimingTranslation, ReconnectOffsetWithoutTheClock) {
  struct Case {
    bool record_audio;
    std::int64_t recorded;
    std::int64_t offset;
  } cases[] = {{true, 980, 940}, {true, 700, 750}, {false, 980, 900}};
  for (const auto& c : cases) {
    Harness h(TokenTimingPolicy::translation(c.record_audio), false);
    h.timing->start_connection();
    h.time(ordered_json::array({tok(0, 900)}));  // nothing recorded yet, start under 600: no calibration
    ASSERT_EQ(h.timing->last_global_end_ms(), 900);
    h.recorded_ms = c.recorded;
    h.timing->start_connection();
    EXPECT_EQ(h.timing->session_offset_ms(), c.offset) << c.recorded;
    if (c.offset == 940) {
      EXPECT_EQ(h.lines.back(), "[sync] reconnect offset last_end=900 audio_ms=980 delta=40 -> session_offset_ms=940");
    }
  }
}

TEST(TokenTimingTranslation, InitialCorrectionOncePerRunAndUnfloored) {
  struct Case {
    std::int64_t recorded;
    std::int64_t first_start;
    std::int64_t offset;
  } cases[] = {{1000, 6000, -2500}, {1000, 600, 150}};
  for (const auto& c : cases) {
    Harness h(TokenTimingPolicy::translation(true), false);
    h.recorded_ms = c.recorded;
    h.timing->start_connection();
    h.time(ordered_json::array({tok(c.first_start, c.first_start + 100)}));
    EXPECT_EQ(h.timing->session_offset_ms(), c.offset) << c.first_start;
  }
  // An early first start: no bias (450 < 600) and no correction (nothing
  // sent); the next message corrects against the last end, which rules out
  // the bias for the rest of the run, and a new connection does not correct again.
  Harness h(TokenTimingPolicy::translation(false), false);
  h.timing->start_connection();
  EXPECT_EQ(h.time(ordered_json::array({tok(450, 800)}))[0]["start_ms"], 450);
  EXPECT_EQ(h.time(ordered_json::array({tok(900, 1000)}))[0]["start_ms"], 800);
  EXPECT_EQ(h.timing->session_offset_ms(), -100);
  h.time(ordered_json::array({tok(2000, 2100)}));
  EXPECT_FALSE(h.timing->bias_applied());
  h.timing->start_connection();
  EXPECT_EQ(h.time(ordered_json::array({tok(2500, 2600)}))[0]["start_ms"], 2000 + 2500);
  EXPECT_FALSE(h.has_line("[sync_bias]"));
}

TEST(TokenTimingTranslation, EndTokensMoveOnlyWithTheGlobalBias) {
  Harness h(TokenTimingPolicy::translation(false), false);
  h.timing->start_connection();
  auto adj = h.time(ordered_json::array({tok(700, 900), tok(100, 200, "<end>", 1), tok(650, 700, "<end>")}));
  EXPECT_EQ(adj[0]["start_ms"], 120);
  EXPECT_EQ(adj[1], tok(0, 0, "<end>", 1));  // floored at 0, speaker untouched
  EXPECT_EQ(adj[2], tok(70, 120, "<end>"));
  adj = h.time(ordered_json::array({tok(1500, 1600), tok(50, 60, "<end>")}));
  EXPECT_EQ(adj[0]["start_ms"], 320);
  EXPECT_EQ(adj[1], tok(50, 60, "<end>"));  // the offset never moves them
}
