#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/env.h"
#include "saves/appdata.h"

#include "modes/raw_translation_log.h"
#include "modes/stream_loopback_translation.h"
#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"
#include "unit/support/json_text.h"

namespace tirsano::modes {
namespace {

using common::ordered_json;

using tirsano::testing::j;

TEST(RawTranslationLog, Records) {
  std::ostringstream out;
  ordered_json last = ordered_json::array();
  const LogClock no_clock;
  const ordered_json a = j(R"({"text": "Hola", "start_ms": 10, "is_final": true})");
  const ordered_json b = j(R"({"text": " mundo", "start_ms": 20, "is_final": false})");
  const ordered_json res = j(R"({"tokens": [1], "final_audio_proc_ms": 5, "caf\u00e9": "\u00e9"})");

  write_server_record(out, res);
  write_rebased_record(out, res, ordered_json::array({a, b}), no_clock, last);
  // The same tokens again; then one changed, "x" that is not a map, and a
  // message without `tokens` whose own `mta` keeps its place.
  write_rebased_record(out, res, ordered_json::array({a, b}), no_clock, last);
  write_rebased_record(out, j(R"({"mta": 1, "finished": false})"), ordered_json::array({a, "x"}),
                       LogClock{true, 250, 1000}, last);
  write_rebased_record(out, ordered_json::object(), ordered_json::array(), std::nullopt, last);
  EXPECT_EQ(out.str(),
            R"({"type": "server", "data": {"tokens": [1], "final_audio_proc_ms": 5, "caf\u00e9": "\u00e9"}})"
            "\n"
            R"({"type": "rebased", "data": {"tokens": null, "final_audio_proc_ms": 5, "caf\u00e9": "\u00e9", )"
            R"("mta": {"active": false, "decoder_bias_ms": null, "base_ms": null}, "tokens_prefix_len": 0, )"
            R"("tokens_suffix": [{"text": "Hola", "start_ms": 10, "is_final": true}, )"
            R"({"text": " mundo", "start_ms": 20, "is_final": false}]}})"
            "\n"
            R"({"type": "rebased", "data": {"tokens": null, "final_audio_proc_ms": 5, "caf\u00e9": "\u00e9", )"
            R"("mta": {"active": false, "decoder_bias_ms": null, "base_ms": null}, "tokens_prefix_len": 2, )"
            R"("tokens_suffix": []}})"
            "\n"
            R"({"type": "rebased", "data": {"mta": {"active": true, "decoder_bias_ms": 250, "base_ms": 1000}, )"
            R"("finished": false, "tokens": null, "tokens_prefix_len": 1, "tokens_suffix": ["x"]}})"
            "\n"
            R"({"type": "rebased", "data": {"tokens": null, "tokens_prefix_len": 0, "tokens_suffix": []}})"
            "\n");
  EXPECT_EQ(last, ordered_json::array());

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  ordered_json kept = ordered_json::array({a});
  write_rebased_record(broken, res, ordered_json::array({b}), no_clock, kept);
  EXPECT_EQ(kept, ordered_json::array({a}));
}

// Shown messages end to end: timing (on a clock that has counted no audio
// yet, so times pass unchanged), the "rebased" record, the delta against the
// run's history and its line.
TEST(ShowTranslationMessage, TimesLogsAndPrints) {
  TranslationOptions options;
  options.debug_raw_log = true;
  StreamRun run(options);
  TokenTimingSettings settings;
  settings.policy = TokenTimingPolicy::translation(false);
  run.tk = settings.tk = engine::TimekeeperClient::start(16000, 1);
  run.timing = std::make_unique<TokenTiming>(settings);
  run.timing->start_connection();
  const testing::TempFile raw("tirsano-raw");
  run.debug_raw_handle = std::make_unique<std::ofstream>(raw.path(), std::ios::app | std::ios::binary);

  testing::StdoutCapture stdout_capture;
  const ordered_json first = j(R"({"tokens": [{"text": "Hi", "start_ms": 100, "end_ms": 300, "is_final": true}]})");
  log_translation_message(run, first);
  show_translation_message(run, first, first["tokens"]);
  const ordered_json revised = j(R"({"tokens": [{"text": "Hey", "start_ms": 100, "end_ms": 350, "is_final": true},
      {"text": " you", "start_ms": 400, "end_ms": 500, "is_final": false}]})");
  show_translation_message(run, revised, revised["tokens"]);
  run.debug_raw_handle.reset();

  EXPECT_EQ(stdout_capture.lines(),
            (std::vector<std::string>{
                R"({"schema": "v2", "kind": "append", "non_final": [], "live_final_token_total": 1, )"
                R"("finalized_added": [{"text": "Hi", "start_ms": 100, "end_ms": 300, "is_final": true}]})",
                R"({"schema": "v2", "kind": "rebase", "non_final": [{"text": " you", "start_ms": 400, )"
                R"("end_ms": 500, "is_final": false}], "live_final_token_total": 1, "rebase_from_ms": 100, )"
                R"("rebased_finals": [{"text": "Hey", "start_ms": 100, "end_ms": 350, "is_final": true}]})"}));
  EXPECT_EQ(run.latest_non_final_tokens, j(R"([{"text": " you", "start_ms": 400, "end_ms": 500, "is_final": false}])"));
  const auto records = testing::split_lines(testing::read_whole_file(raw.path()));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(j(records[0].c_str())["type"], "server");
  EXPECT_EQ(j(records[2].c_str())["data"]["tokens_prefix_len"], 0);
  EXPECT_EQ(j(records[2].c_str())["data"]["tokens_suffix"], revised["tokens"]);
  EXPECT_EQ(j(records[2].c_str())["data"]["mta"], j(R"({"active": true, "decoder_bias_ms": null, "base_ms": 0})"));
}

// The log opens for appending under the logs folder: a file of the same name
// (two runs in one second) keeps its records. A folder that cannot be made
// leaves the run without the log.
TEST(RawTranslationLog, OpensForAppendingOrRunsWithout) {
  const testing::TempDir dir("tirsano-appdata");
  const auto previous = common::env_get("APPDATA");
  common::env_set("APPDATA", dir.path());
  TranslationOptions options;
  options.debug_raw_log = true;
  const auto mode = make_translation_mode(options);
  const std::string logs = dir / "tirsano/logs";
  std::filesystem::create_directories(logs);

  std::string path;
  for (int attempt = 0; attempt < 3 && path.empty(); ++attempt) {
    const std::string candidate = logs + "/raw_translation_" + saves::get_formatted_timestamp() + ".jsonl";
    std::ofstream(candidate) << "{\"earlier\": 1}\n";
    StreamRun run(options);
    testing::StderrCapture err;
    mode->open_debug_log(run);
    ASSERT_TRUE(run.debug_raw_handle);
    if (err.lines() != std::vector<std::string>{"[debug] raw translation log: " + candidate}) continue;  // a new second
    log_translation_message(run, j(R"({"tokens": []})"));
    run.debug_raw_handle.reset();
    path = candidate;
  }
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(testing::read_whole_file(path),
            "{\"earlier\": 1}\n{\"type\": \"server\", \"data\": {\"tokens\": []}}\n");

  const std::string blocker = dir / "not-a-folder";
  std::ofstream(blocker) << "x";
  common::env_set("APPDATA", blocker);
  StreamRun run(options);
  testing::StderrCapture err;
  mode->open_debug_log(run);
  EXPECT_FALSE(run.debug_raw_handle);
  ASSERT_EQ(err.lines().size(), 1u);
  EXPECT_EQ(err.lines()[0].rfind("[debug] failed to open raw translation log: ", 0), 0u);

  if (previous) {
    common::env_set("APPDATA", *previous);
  } else {
    common::env_unset("APPDATA");
  }
}

}  // namespace
}  // namespace tirsano::modes
