#include <gtest/gtest.h>

#include <thread>

#include "engine/stream_setup.h"
#include "modes/stream_engine_parts.h"
#include "unit/support/output_capture.h"

namespace tirsano::modes {
namespace {

using common::ordered_json;

std::exception_ptr closed(bool normal, int code, const std::string& reason) {
  common::CloseRecord rec;
  rec.received = code != common::CLOSE_ABNORMAL;
  rec.received_code = code;
  rec.received_reason = reason;
  rec.sent = true;
  rec.sent_code = common::CLOSE_NORMAL;
  if (normal) return std::make_exception_ptr(common::ConnectionClosedOK(rec));
  return std::make_exception_ptr(common::ConnectionClosedError(rec));
}

struct Fixture {
  Fixture() : run(options) {
    run.source.sample_rate = 16000;
    run.source.channels = 1;
  }
  // Decides with the run's waits cut short by a stop set shortly after.
  PassOutcome decide_with_stop_soon(std::exception_ptr error) {
    std::thread stopper([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      run.shutdown_event->set();
    });
    PassOutcome outcome = decide_after_error(run, conn, error);
    stopper.join();
    return outcome;
  }
  StreamOptions options;
  StreamRun run;
  ProviderConnection conn;
};

TEST(ConnectionEnd, ClosesDuringAStopOrAfterAFatalHeartbeatEndTheRun) {
  for (bool normal : {true, false}) {
    SCOPED_TRACE(normal ? "normal" : "abnormal");
    {
      Fixture f;
      f.run.shutdown_event->set();
      testing::StderrCapture err;
      EXPECT_EQ(decide_after_error(f.run, f.conn, closed(normal, 1000, "")), PassOutcome::end_run);
      EXPECT_TRUE(err.lines().empty());
      EXPECT_FALSE(f.run.pending_reconnect_info);
    }
    {
      Fixture f;
      f.conn.close_state->fatal = true;
      testing::StderrCapture err;
      EXPECT_EQ(decide_after_error(f.run, f.conn, closed(normal, 1006, "")), PassOutcome::end_run);
      EXPECT_TRUE(err.lines().empty());
      EXPECT_EQ(f.run.provider_reconnect_state.attempts, 0);
    }
  }
}

TEST(ConnectionEnd, ClosesReconnectWithAReport) {
  const struct {
    const char* name;
    bool normal;
    bool heartbeat;
    int code;
    const char* reason;
    const char* line;
    const char* rc_reason;
  } cases[] = {
      {"normal", true, false, 1000, "bye", "Connection closed (normal close), attempting reconnect: 1000 bye",
       "recv_closed_ok"},
      {"heartbeat", true, true, 1000, "", "Connection closed (heartbeat failure), attempting reconnect: 1000 ",
       "heartbeat"},
      {"abnormal", false, false, 1006, "", "Connection closed, attempting reconnect: 1006 ", "recv_closed_error"},
      {"abnormal, timed out reason", false, false, 1011, "keepalive ping timed out",
       "Connection closed, attempting reconnect: 1011 keepalive ping timed out", "recv_closed_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.conn.close_state->reconnect = c.heartbeat;
    testing::StderrCapture err;
    EXPECT_EQ(f.decide_with_stop_soon(closed(c.normal, c.code, c.reason)), PassOutcome::next_pass);
    EXPECT_EQ(err.lines(), std::vector<std::string>{c.line});
    ASSERT_TRUE(f.run.pending_reconnect_info);
    EXPECT_EQ((*f.run.pending_reconnect_info)["rc_reason"], c.rc_reason);
    EXPECT_EQ((*f.run.pending_reconnect_info)["rc_attempt"], 1);
    EXPECT_EQ((*f.run.pending_reconnect_info)["rc_close_code"], c.code);
  }
}

TEST(ConnectionEnd, ALivePauseSpendsNoBudget) {
  Fixture f;
  f.options.input_source = "microphone";
  f.run.control->live_pause_requested = true;
  testing::StderrCapture err;
  EXPECT_EQ(decide_after_error(f.run, f.conn, closed(true, 1000, "")), PassOutcome::next_pass);
  EXPECT_EQ(decide_after_error(f.run, f.conn, std::make_exception_ptr(engine::ProviderRetryableError("x"))),
            PassOutcome::next_pass);
  EXPECT_EQ(f.run.provider_reconnect_state.attempts, 0);
  EXPECT_FALSE(f.run.pending_reconnect_info);
}

TEST(ConnectionEnd, RetryableErrorsBackOffUntilTheBudgetIsSpent) {
  Fixture f;
  f.run.shutdown_event->set();  // the waits return at once; this path does not look at the stop
  testing::StdoutCapture out;
  testing::StderrCapture err;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(decide_after_error(f.run, f.conn,
                                 std::make_exception_ptr(engine::ProviderRetryableError("Provider error 503: busy"))),
              PassOutcome::next_pass);
    EXPECT_EQ((*f.run.pending_reconnect_info)["rc_reason"], "provider_error");
  }
  EXPECT_EQ(decide_after_error(f.run, f.conn, std::make_exception_ptr(engine::ProviderRetryableError("x"))),
            PassOutcome::end_run);
  EXPECT_EQ(err.lines(), (std::vector<std::string>{
                             "[provider] retryable error; reconnecting in 1s: Provider error 503: busy",
                             "[provider] retryable error; reconnecting in 2s: Provider error 503: busy",
                             "[provider] retryable error; reconnecting in 4s: Provider error 503: busy",
                             "[provider] retryable error; reconnecting in 8s: Provider error 503: busy"}));
  EXPECT_EQ(out.lines(), std::vector<std::string>{
                             "{\"error\": \"ProviderUnavailable\", \"message\": \"The transcription service connection "
                             "could not be restored. Captioning has stopped. Please restart captioning.\"}"});
}

TEST(ConnectionEnd, ConnectAndTransportErrors) {
  const struct {
    const char* name;
    std::exception_ptr error;
    bool connected;
    const char* rc_reason;
  } cases[] = {
      {"open time-out", std::make_exception_ptr(common::OpenTimeout()), false, "connect_error"},
      {"refused connect", std::make_exception_ptr(common::ConnectFailure("Connection refused")), false,
       "connect_error"},
      {"handshake 503", std::make_exception_ptr(common::InvalidStatus(503)), false, "connect_error"},
      {"handshake 429", std::make_exception_ptr(common::InvalidStatus(429)), false, "connect_error"},
      {"standard output gone", std::make_exception_ptr(OutputClosed()), true, "transport_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.run.shutdown_event->set();
    if (c.connected) f.run.connected_at = engine::monotonic_seconds();
    testing::StderrCapture err;
    EXPECT_EQ(decide_after_error(f.run, f.conn, c.error), PassOutcome::next_pass);
    ASSERT_EQ(err.lines().size(), 1u);
    EXPECT_EQ(err.lines()[0].rfind("[warn] provider connection failed; retrying: ", 0), 0u);
    EXPECT_EQ((*f.run.pending_reconnect_info)["rc_reason"], c.rc_reason);
  }
}

TEST(ConnectionEnd, RunEndingErrors) {
  const struct {
    const char* name;
    std::exception_ptr error;
    std::vector<std::string> stderr_lines;
    std::vector<std::string> stdout_lines;
  } cases[] = {
      {"fatal provider error", std::make_exception_ptr(engine::ProviderFatalError("Provider error 401: no")),
       {"[provider] fatal error: Provider error 401: no"},
       {}},
      {"interrupt", std::make_exception_ptr(Interrupted()), {"Interrupted by user."}, {}},
      {"handshake refused 400", std::make_exception_ptr(common::InvalidStatus(400)),
       {"An unexpected error occurred: " + std::string(common::InvalidStatus(400).what())},
       {"{\"error\": \"UnexpectedError\", \"message\": \"An unexpected error occurred: " +
        std::string(common::InvalidStatus(400).what()) + "\"}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testing::StdoutCapture out;
    testing::StderrCapture err;
    EXPECT_EQ(decide_after_error(f.run, f.conn, c.error), PassOutcome::end_run);
    EXPECT_EQ(err.lines(), c.stderr_lines);
    EXPECT_EQ(out.lines(), c.stdout_lines);
    EXPECT_EQ(f.run.provider_reconnect_state.attempts, 0);
  }
}

}  // namespace
}  // namespace tirsano::modes
