#include "engine/live_delta.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "common/output.h"

using tirsano::common::ordered_json;
namespace engine = tirsano::engine;
using tirsano::common::dumps_line;

namespace {
ordered_json j(const char* text) { return ordered_json::parse(text); }
std::string line_of(const engine::LiveDelta& d) { return dumps_line(engine::live_delta_json(d)); }
}  // namespace

TEST(ProcessTranscriptionTokens, NoTokensGivesNoopWithUnchangedTotal) {
  ordered_json history = j(R"([{"text": "a", "is_final": true}, {"text": "b", "is_final": true}])");
  auto delta = engine::process_transcription_tokens(ordered_json::array(), history);
  EXPECT_EQ(line_of(delta), R"({"schema": "v2", "kind": "noop", "non_final": [], "live_final_token_total": 2})");
  EXPECT_EQ(history.size(), 2u);

  ordered_json empty_history = ordered_json::array();
  delta = engine::process_transcription_tokens(ordered_json::array(), empty_history);
  EXPECT_EQ(line_of(delta), R"({"schema": "v2", "kind": "noop", "non_final": [], "live_final_token_total": 0})");
}

TEST(ProcessTranscriptionTokens, MixedMessageKeepsOrderAndEveryMember) {
  ordered_json history = j(R"([{"text": "Earlier", "is_final": true}])");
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
  EXPECT_EQ(history[1], tokens[0]);
  EXPECT_EQ(history[2], tokens[2]);
}

TEST(ProcessTranscriptionTokens, AllFinalGivesEmptyNonFinal) {
  ordered_json history;  // null becomes the history array
  auto delta = engine::process_transcription_tokens(j(R"([{"text": "a", "is_final": true}])"), history);
  EXPECT_EQ(line_of(delta),
            R"({"schema": "v2", "kind": "append", "non_final": [], "live_final_token_total": 1, )"
            R"("finalized_added": [{"text": "a", "is_final": true}]})");
  EXPECT_TRUE(history.is_array());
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
    ordered_json history = ordered_json::array();
    auto delta = engine::process_transcription_tokens(ordered_json::array({j(c.token)}), history);
    EXPECT_EQ(delta.kind == engine::LiveDeltaKind::append, c.final) << c.token;
    EXPECT_EQ(delta.non_final.size(), c.final ? 0u : 1u) << c.token;
    EXPECT_EQ(delta.live_final_token_total, c.final ? 1 : 0) << c.token;
  }
}

TEST(ProcessTranscriptionTokens, RepeatedFinalIsAppendedTwice) {
  ordered_json history = ordered_json::array();
  ordered_json token = j(R"({"text": "same", "start_ms": 5, "is_final": true})");
  engine::process_transcription_tokens(ordered_json::array({token}), history);
  auto delta = engine::process_transcription_tokens(ordered_json::array({token, token}), history);
  EXPECT_EQ(delta.live_final_token_total, 3);
  EXPECT_EQ(delta.finalized_added.size(), 2u);
}

TEST(ProcessTranscriptionTokens, MalformedTokensAreSkipped) {
  ordered_json history = ordered_json::array();
  auto delta = engine::process_transcription_tokens(
      j(R"(["text", 3, null, [1], {"text": "ok", "is_final": true}, {"text": "tail"}])"), history);
  EXPECT_EQ(line_of(delta),
            R"({"schema": "v2", "kind": "append", "non_final": [{"text": "tail"}], "live_final_token_total": 1, )"
            R"("finalized_added": [{"text": "ok", "is_final": true}]})");

  for (const char* tokens : {"null", "{\"text\": \"x\"}", "\"abc\"", "7"}) {
    ordered_json h = ordered_json::array();
    auto d = engine::process_transcription_tokens(j(tokens), h);
    EXPECT_EQ(line_of(d), R"({"schema": "v2", "kind": "noop", "non_final": [], "live_final_token_total": 0})")
        << tokens;
  }
}

TEST(ProcessTranscriptionTokens, NonAsciiTextIsEscaped) {
  ordered_json history = ordered_json::array();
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
  ordered_json history = ordered_json::array();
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
