#include "engine/live_delta.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "common/output.h"
#include "unit/support/json_text.h"

using tirsano::common::ordered_json;
namespace engine = tirsano::engine;
using tirsano::common::dumps_line;

namespace {
using tirsano::testing::j;
engine::FinalTokenHistory history_of(const char* tokens) {
  engine::FinalTokenHistory history;
  for (const auto& t : j(tokens)) history.append(t);
  return history;
}
std::string line_of(const engine::LiveDelta& d) { return dumps_line(engine::live_delta_json(d)); }
}  // namespace

TEST(ProcessTranscriptionTokens, NoTokensGivesNoopWithUnchangedTotal) {
  auto history = history_of(R"([{"text": "a", "is_final": true}, {"text": "b", "is_final": true}])");
  auto delta = engine::process_transcription_tokens(ordered_json::array(), history);
  EXPECT_EQ(line_of(delta), R"({"schema": "v2", "kind": "noop", "non_final": [], "live_final_token_total": 2})");
  EXPECT_EQ(history.size(), 2u);

  engine::FinalTokenHistory empty_history;
  delta = engine::process_transcription_tokens(ordered_json::array(), empty_history);
  EXPECT_EQ(line_of(delta), R"({"schema": "v2", "kind": "noop", "non_final": [], "live_final_token_total": 0})");
}

TEST(ProcessTranscriptionTokens, MixedMessageKeepsOrderAndEveryMember) {
  auto history = history_of(R"([{"text": "Earlier", "is_final": true}])");
  ordered_json tokens = j(R"([
    {"text": "Hello", "start_ms": 1000, "end_ms": 1200.5, "is_final": true, "speaker": "1", "language": "en",
     "confidence": 0.97, "extra": {"z": 1, "a": 2}},
    {"is_final": false, "text": " wor", "start_ms": 1300, "end_ms": 1400, "translation_status": "original"},
    {"text": " world", "start_ms": 1300, "end_ms": 1500, "is_final": 1}
  ])");
  auto delta = engine::process_transcription_tokens(tokens, history);
  EXPECT_EQ(line_of(delta),
            R"({"schema": "v2", "kind": "append", "non_final": [{"is_final": false, "text": " wor", "start_ms": 1300, )"
            R"("end_ms": 1400, "translation_status": "original"}], "live_final_token_total": 3, "finalized_added": )"
            R"([{"text": "Hello", "start_ms": 1000, "end_ms": 1200.5, "is_final": true, "speaker": "1", )"
            R"("language": "en", "confidence": 0.97, "extra": {"z": 1, "a": 2}}, {"text": " world", "start_ms": 1300, )"
            R"("end_ms": 1500, "is_final": 1}]})");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history.tail(2), ordered_json::array({tokens[0], tokens[2]}));
}

TEST(ProcessTranscriptionTokens, AllFinalGivesEmptyNonFinal) {
  engine::FinalTokenHistory history;
  auto delta = engine::process_transcription_tokens(j(R"([{"text": "a", "is_final": true}])"), history);
  EXPECT_EQ(line_of(delta),
            R"({"schema": "v2", "kind": "append", "non_final": [], "live_final_token_total": 1, )"
            R"("finalized_added": [{"text": "a", "is_final": true}]})");
  EXPECT_EQ(history.to_json(), j(R"([{"text": "a", "is_final": true}])"));
}

TEST(ProcessTranscriptionTokens, IsFinalIsReadAsSetOrUnset) {
  struct Case {
    const char* token;
    bool final;
  } cases[] = {
      {R"({"text": "x"})", false},
      {R"({"text": "x", "is_final": null})", false},
      {R"({"text": "x", "is_final": false})", false},
      {R"({"text": "x", "is_final": 0})", false},
      {R"({"text": "x", "is_final": 0.0})", false},
      {R"({"text": "x", "is_final": ""})", false},
      {R"({"text": "x", "is_final": true})", true},
      {R"({"text": "x", "is_final": 1})", true},
      {R"({"text": "x", "is_final": "false"})", true},
      {R"({"text": "x", "is_final": [0]})", true},
  };
  for (const auto& c : cases) {
    engine::FinalTokenHistory history;
    auto delta = engine::process_transcription_tokens(ordered_json::array({j(c.token)}), history);
    EXPECT_EQ(delta.kind == engine::LiveDeltaKind::append, c.final) << c.token;
    EXPECT_EQ(delta.non_final.size(), c.final ? 0u : 1u) << c.token;
    EXPECT_EQ(delta.live_final_token_total, c.final ? 1 : 0) << c.token;
  }
}

TEST(ProcessTranscriptionTokens, RepeatedFinalIsAppendedTwice) {
  engine::FinalTokenHistory history;
  ordered_json token = j(R"({"text": "same", "start_ms": 5, "is_final": true})");
  engine::process_transcription_tokens(ordered_json::array({token}), history);
  auto delta = engine::process_transcription_tokens(ordered_json::array({token, token}), history);
  EXPECT_EQ(delta.live_final_token_total, 3);
  EXPECT_EQ(delta.finalized_added.size(), 2u);
}

TEST(ProcessTranscriptionTokens, MalformedTokensAreSkipped) {
  engine::FinalTokenHistory history;
  auto delta = engine::process_transcription_tokens(
      j(R"(["text", 3, null, [1], {"text": "ok", "is_final": true}, {"text": "tail"}])"), history);
  EXPECT_EQ(line_of(delta),
            R"({"schema": "v2", "kind": "append", "non_final": [{"text": "tail"}], "live_final_token_total": 1, )"
            R"("finalized_added": [{"text": "ok", "is_final": true}]})");

  for (const char* tokens : {"null", "{\"text\": \"x\"}", "\"abc\"", "7"}) {
    engine::FinalTokenHistory h;
    auto d = engine::process_transcription_tokens(j(tokens), h);
    EXPECT_EQ(line_of(d), R"({"schema": "v2", "kind": "noop", "non_final": [], "live_final_token_total": 0})")
        << tokens;
  }
}

TEST(ProcessTranscriptionTokens, NonAsciiTextIsEscaped) {
  engine::FinalTokenHistory history;
  ordered_json tokens = ordered_json::array();
  tokens.push_back({{"text", "caf\u00e9 \u4f60\u597d"}, {"is_final", true}});
  tokens.push_back({{"text", " \U0001F600\u00a0"}, {"is_final", false}});
  auto delta = engine::process_transcription_tokens(tokens, history);
  EXPECT_EQ(line_of(delta),
            R"({"schema": "v2", "kind": "append", "non_final": [{"text": " \ud83d\ude00\u00a0", "is_final": false}], )"
            R"("live_final_token_total": 1, "finalized_added": [{"text": "caf\u00e9 \u4f60\u597d", "is_final": true}]})");
}

TEST(LiveDeltaJson, EachKindCarriesOnlyItsKeys) {
  engine::LiveDelta noop;
  noop.live_final_token_total = 4;
  noop.finalized_added = j(R"([{"text": "ignored"}])");
  EXPECT_EQ(line_of(noop), R"({"schema": "v2", "kind": "noop", "non_final": [], "live_final_token_total": 4})");

  engine::LiveDelta rebase;
  rebase.kind = engine::LiveDeltaKind::rebase;
  rebase.non_final = j(R"([{"text": "b"}])");
  rebase.live_final_token_total = 1;
  rebase.rebase_from_ms = 1200;
  rebase.rebased_finals = j(R"([{"text": "a", "is_final": true}])");
  rebase.finalized_added = j(R"([{"text": "ignored"}])");
  EXPECT_EQ(line_of(rebase),
            R"({"schema": "v2", "kind": "rebase", "non_final": [{"text": "b"}], "live_final_token_total": 1, )"
            R"("rebase_from_ms": 1200, "rebased_finals": [{"text": "a", "is_final": true}]})");
  rebase.rebase_from_ms = nullptr;
  EXPECT_NE(line_of(rebase).find(R"("rebase_from_ms": null, )"), std::string::npos);
}

TEST(PrintLiveDelta, WritesOneLineAndReportsAFailedWrite) {
  tirsano::common::ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  tirsano::common::set_stdout_fd_for_tests(fds[1]);
  engine::FinalTokenHistory history;
  auto delta = engine::process_transcription_tokens(j(R"([{"text": "hi", "is_final": true}])"), history);
  EXPECT_TRUE(engine::print_live_delta(delta));
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(out, line_of(delta) + "\n");

  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  tirsano::common::set_stdout_fd_for_tests(fds[1]);
  EXPECT_FALSE(engine::print_live_delta(delta));
  tirsano::common::set_stdout_fd_for_tests(-1);
  ::close(fds[1]);
}

namespace {

ordered_json fin(const ordered_json& start, const char* text) {
  ordered_json t = {{"text", text}};
  if (!start.is_discarded()) t["start_ms"] = start;
  t["is_final"] = true;
  return t;
}
const ordered_json kNoStart = ordered_json(ordered_json::value_t::discarded);

engine::FinalTokenHistory held_finals(std::initializer_list<ordered_json> tokens) {
  engine::FinalTokenHistory h;
  for (const auto& t : tokens) h.append(t);
  return h;
}

}  // namespace

// Each row: the held finals, one message's tokens, the exact line, and the
// finals held afterwards.
TEST(ProcessTranslationTokens, Table) {
  const ordered_json nf = {{"text", " x"}, {"start_ms", 4000}, {"is_final", false}};
  struct Case {
    const char* name;
    engine::FinalTokenHistory history;
    ordered_json tokens;
    std::string line;
    ordered_json kept;
  } cases[] = {
      {"no final token: noop, history unchanged", held_finals({fin(1000, "a")}), ordered_json::array({nf}),
       R"({"schema": "v2", "kind": "noop", "non_final": [{"text": " x", "start_ms": 4000, "is_final": false}], )"
       R"("live_final_token_total": 1})",
       ordered_json::array({fin(1000, "a")})},
      {"no tokens at all", held_finals({}), ordered_json::array(),
       R"({"schema": "v2", "kind": "noop", "non_final": [], "live_final_token_total": 0})", ordered_json::array()},
      {"new final after every held one: append", held_finals({fin(1000, "a"), fin(2000, "b")}),
       ordered_json::array({fin(3000, "c"), nf}),
       R"({"schema": "v2", "kind": "append", "non_final": [{"text": " x", "start_ms": 4000, "is_final": false}], )"
       R"("live_final_token_total": 3, "finalized_added": [{"text": "c", "start_ms": 3000, "is_final": true}]})",
       ordered_json::array({fin(1000, "a"), fin(2000, "b"), fin(3000, "c")})},
      {"revision from 2000: rebase", held_finals({fin(1000, "a"), fin(2000, "b"), fin(3000, "c")}),
       ordered_json::array({fin(2000, "B"), fin(2500, "C")}),
       R"({"schema": "v2", "kind": "rebase", "non_final": [], "live_final_token_total": 3, "rebase_from_ms": 2000, )"
       R"("rebased_finals": [{"text": "B", "start_ms": 2000, "is_final": true}, )"
       R"({"text": "C", "start_ms": 2500, "is_final": true}]})",
       ordered_json::array({fin(1000, "a"), fin(2000, "B"), fin(2500, "C")})},
      {"a fractional start is cut to its integer part", held_finals({fin(1000, "a"), fin(2500, "b")}),
       ordered_json::array({fin(2000.7, "B")}),
       R"({"schema": "v2", "kind": "rebase", "non_final": [], "live_final_token_total": 2, "rebase_from_ms": 2000, )"
       R"("rebased_finals": [{"text": "B", "start_ms": 2000.7, "is_final": true}]})",
       ordered_json::array({fin(1000, "a"), fin(2000.7, "B")})},
      {"earlier than the last end but after every start: append", held_finals({fin(1000, "a")}),
       ordered_json::array({fin(1001, "b")}),
       R"({"schema": "v2", "kind": "append", "non_final": [], "live_final_token_total": 2, )"
       R"("finalized_added": [{"text": "b", "start_ms": 1001, "is_final": true}]})",
       ordered_json::array({fin(1000, "a"), fin(1001, "b")})},
      {"new finals without a start never drop anything", held_finals({fin(1000, "a")}),
       ordered_json::array({fin(kNoStart, "n")}),
       R"({"schema": "v2", "kind": "append", "non_final": [], "live_final_token_total": 2, )"
       R"("finalized_added": [{"text": "n", "is_final": true}]})",
       ordered_json::array({fin(1000, "a"), fin(kNoStart, "n")})},
      {"a held final without a start survives", held_finals({fin(kNoStart, "h"), fin(1000, "a")}),
       ordered_json::array({fin(0, "z")}),
       R"({"schema": "v2", "kind": "rebase", "non_final": [], "live_final_token_total": 2, "rebase_from_ms": 0, )"
       R"("rebased_finals": [{"text": "z", "start_ms": 0, "is_final": true}]})",
       ordered_json::array({fin(kNoStart, "h"), fin(0, "z")})},
      // Starts that are not numbers count as missing, so the run goes on.
      {"a text start on a new final", held_finals({fin(1000, "a")}), ordered_json::array({fin("500", "t")}),
       R"({"schema": "v2", "kind": "append", "non_final": [], "live_final_token_total": 2, )"
       R"("finalized_added": [{"text": "t", "start_ms": "500", "is_final": true}]})",
       ordered_json::array({fin(1000, "a"), fin("500", "t")})},
      {"null and list starts held, a numeric new start", held_finals({fin(nullptr, "n"), fin({1}, "l")}),
       ordered_json::array({fin(0, "z"), fin(nullptr, "q")}),
       R"({"schema": "v2", "kind": "append", "non_final": [], "live_final_token_total": 4, )"
       R"("finalized_added": [{"text": "z", "start_ms": 0, "is_final": true}, )"
       R"({"text": "q", "start_ms": null, "is_final": true}]})",
       ordered_json::array({fin(nullptr, "n"), fin({1}, "l"), fin(0, "z"), fin(nullptr, "q")})},
      {"is_final 1 is final, missing or 0 is not, a non-map is neither", held_finals({}),
       j(R"(["x", {"text": "f", "start_ms": 5, "is_final": 1}, {"text": "m"}, {"text": "o", "is_final": 0}, 7])"),
       R"({"schema": "v2", "kind": "append", "non_final": [{"text": "m"}, {"text": "o", "is_final": 0}], )"
       R"("live_final_token_total": 1, "finalized_added": [{"text": "f", "start_ms": 5, "is_final": 1}]})",
       j(R"([{"text": "f", "start_ms": 5, "is_final": 1}])")},
      // An "<end>" keeps the provider's time on its own connection, far before
      // the session times of what is held after a reconnect.
      {"a lone <end> before every held final: append", held_finals({fin(100, "One"), fin(300, " two")}),
       ordered_json::array({fin(50, "<end>")}),
       R"({"schema": "v2", "kind": "append", "non_final": [], "live_final_token_total": 3, )"
       R"("finalized_added": [{"text": "<end>", "start_ms": 50, "is_final": true}]})",
       ordered_json::array({fin(100, "One"), fin(300, " two"), fin(50, "<end>")})},
      {"<end> beside new finals: the finals alone set the cut", held_finals({fin(1000, "a"), fin(2000, "b")}),
       ordered_json::array({fin(2000, "B"), fin(50, "<end>")}),
       R"({"schema": "v2", "kind": "rebase", "non_final": [], "live_final_token_total": 3, "rebase_from_ms": 2000, )"
       R"("rebased_finals": [{"text": "B", "start_ms": 2000, "is_final": true}, )"
       R"({"text": "<end>", "start_ms": 50, "is_final": true}]})",
       ordered_json::array({fin(1000, "a"), fin(2000, "B"), fin(50, "<end>")})},
      {"<end> after new finals that follow every held one: append", held_finals({fin(1000, "a")}),
       ordered_json::array({fin(3000, "c"), fin(10, "<end>")}),
       R"({"schema": "v2", "kind": "append", "non_final": [], "live_final_token_total": 3, )"
       R"("finalized_added": [{"text": "c", "start_ms": 3000, "is_final": true}, )"
       R"({"text": "<end>", "start_ms": 10, "is_final": true}]})",
       ordered_json::array({fin(1000, "a"), fin(3000, "c"), fin(10, "<end>")})},
      {"a held <end> before the cut stays in its place",
       held_finals({fin(1000, "a"), fin(50, "<end>"), fin(2000, "b")}),
       ordered_json::array({fin(2000, "B")}),
       R"({"schema": "v2", "kind": "rebase", "non_final": [], "live_final_token_total": 3, "rebase_from_ms": 2000, )"
       R"("rebased_finals": [{"text": "B", "start_ms": 2000, "is_final": true}]})",
       ordered_json::array({fin(1000, "a"), fin(50, "<end>"), fin(2000, "B")})},
      {"tokens that are not a list show nothing", held_finals({fin(1, "a")}), j(R"({"text": "x"})"),
       R"({"schema": "v2", "kind": "noop", "non_final": [], "live_final_token_total": 1})",
       ordered_json::array({fin(1, "a")})},
  };
  for (auto& c : cases) {
    const auto delta = engine::process_translation_tokens(c.tokens, c.history);
    EXPECT_EQ(line_of(delta), c.line) << c.name;
    EXPECT_EQ(c.history.to_json(), c.kept) << c.name;
  }
}

TEST(ProcessTranslationTokens, RebaseAcrossManyMessagesKeepsOneTimeline) {
  engine::FinalTokenHistory history;
  for (int i = 0; i < 1000; ++i) engine::process_translation_tokens(ordered_json::array({fin(i * 10, "w")}), history);
  auto delta = engine::process_translation_tokens(ordered_json::array({fin(9000, "r"), fin(9005, "s")}), history);
  EXPECT_EQ(delta.kind, engine::LiveDeltaKind::rebase);
  EXPECT_EQ(delta.live_final_token_total, 902);
  EXPECT_EQ(history.tail(3), ordered_json::array({fin(8990, "w"), fin(9000, "r"), fin(9005, "s")}));
}
