#include "modes/reconnect_report.h"

#include <gtest/gtest.h>

#include "unit/support/output_capture.h"

namespace tirsano::modes {
namespace {

using common::ordered_json;

TEST(ReconnectReport, WorkedExampleKeysInOrder) {
  StreamOptions o;
  StreamRun run(o);
  run.source.sample_rate = 48000;
  run.source.channels = 2;
  run.audio_prebuffer = std::make_shared<capture::SessionAudioPrebuffer>(0, 48000, 2);
  run.tk = engine::TimekeeperClient::start(48000, 2, 2);
  ASSERT_TRUE(run.tk);
  run.tk->inc_bytes(48000 * 4);  // 1000 ms before the connection
  run.audio_ms_at_connect = engine::_timekeeper_audio_ms(run.tk);
  run.tk->inc_bytes(48000 * 4 * 5 / 2);  // 2500 ms on it
  run.connected_at = engine::monotonic_seconds() - 2.5009;
  run.provider_messages = 120;
  engine::_record_provider_reconnect_failure(run.provider_reconnect_state);

  note_reconnect(run, "recv_closed_ok", 1000);
  ASSERT_TRUE(run.pending_reconnect_info);
  const ordered_json& r = *run.pending_reconnect_info;
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rc_reason", "rc_attempt", "rc_uptime_ms", "rc_close_code",
                                            "rc_capture_error", "rc_sample_rate_hz", "rc_channels",
                                            "rc_provider_messages", "rc_audio_ms_sent"}));
  EXPECT_EQ(r["rc_reason"], "recv_closed_ok");
  EXPECT_EQ(r["rc_attempt"], 1);
  // The 2.5009 s, and the little this test took since, truncate to 2500 ms or a bit more.
  EXPECT_GE(r["rc_uptime_ms"].get<std::int64_t>(), 2500);
  EXPECT_LT(r["rc_uptime_ms"].get<std::int64_t>(), 2600);
  EXPECT_EQ(r["rc_close_code"], 1000);
  EXPECT_EQ(r["rc_capture_error"], false);
  EXPECT_EQ(r["rc_sample_rate_hz"], 48000);
  EXPECT_EQ(r["rc_channels"], 2);
  EXPECT_EQ(r["rc_provider_messages"], 120);
  EXPECT_EQ(r["rc_audio_ms_sent"], 2500);
}

TEST(ReconnectReport, ConnectErrorOnFileInputWithoutClock) {
  StreamOptions o;
  o.input_source = "file";
  StreamRun run(o);
  run.source.sample_rate = 16000;
  run.source.channels = 1;
  ordered_json earlier = {{"rc_reason", "heartbeat"}};
  run.pending_reconnect_info = earlier;
  note_reconnect(run, "connect_error");
  EXPECT_EQ(common::dumps_line(*run.pending_reconnect_info),
            "{\"rc_reason\": \"connect_error\", \"rc_attempt\": 0, \"rc_sample_rate_hz\": 16000, "
            "\"rc_channels\": 1, \"rc_provider_messages\": 0}");
}

class FailingPrebuffer : public capture::SessionAudioPrebuffer {
 public:
  FailingPrebuffer() : SessionAudioPrebuffer(0, 16000, 1) {}
  bool has_capture_error() override { throw std::runtime_error("prebuffer gone"); }
};

TEST(ReconnectReport, FailingCaptureQueryKeepsEarlierKeys) {
  StreamOptions o;
  StreamRun run(o);
  run.audio_prebuffer = std::make_shared<FailingPrebuffer>();
  run.connected_at = engine::monotonic_seconds();
  testing::StderrCapture err;
  note_reconnect(run, "recv_closed_error", 1006);
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[telemetry] reconnect report incomplete: prebuffer gone");
  const ordered_json& r = *run.pending_reconnect_info;
  EXPECT_EQ(r.size(), 4u);
  EXPECT_EQ(r["rc_close_code"], 1006);
  EXPECT_TRUE(r.contains("rc_uptime_ms"));
}

}  // namespace
}  // namespace tirsano::modes
