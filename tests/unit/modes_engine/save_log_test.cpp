#include <gtest/gtest.h>

#include "modes/stream_engine_parts.h"

namespace tirsano::modes {
namespace {

using common::ordered_json;

TEST(SaveLog, TokensWithTheLiveTailAndTheClockSummary) {
  StreamOptions options;
  StreamRun run(options);
  run.finalized_tokens.append(ordered_json::parse(R"({"text": "a", "start_ms": 0, "end_ms": 100, "is_final": true})"));
  run.latest_non_final_tokens = ordered_json::parse(
      R"([{"text": "b", "start_ms": 150, "end_ms": 300, "is_final": false}, {"text": "<end>", "is_final": false}])");

  TokenTimingSettings no_clock;
  run.timing = std::make_unique<TokenTiming>(no_clock);
  EXPECT_EQ(common::dumps_line(build_save_log(run)),
            "[{\"tokens\": [{\"text\": \"a\", \"start_ms\": 0, \"end_ms\": 100, \"is_final\": true}, "
            "{\"text\": \"b\", \"start_ms\": 150, \"end_ms\": 300, \"is_final\": true}], "
            "\"mta\": {\"active\": false, \"decoder_bias_ms\": null, \"sessions\": []}}]");

  run.tk = engine::TimekeeperClient::start(16000, 1, 2);
  ASSERT_TRUE(run.tk);
  TokenTimingSettings with_clock;
  with_clock.tk = run.tk;
  run.timing = std::make_unique<TokenTiming>(with_clock);
  run.timing->start_connection();
  run.tk->inc_bytes(32000);  // 1 s
  run.timing->start_connection();
  const ordered_json log = build_save_log(run);
  EXPECT_EQ(common::dumps_line(log[0]["mta"]),
            "{\"active\": true, \"decoder_bias_ms\": null, \"sessions\": [{\"session_id\": 1, \"base_ms\": 0, "
            "\"frames_at_start\": 0}, {\"session_id\": 2, \"base_ms\": 1000, \"frames_at_start\": 16000}]}");
}

}  // namespace
}  // namespace tirsano::modes
