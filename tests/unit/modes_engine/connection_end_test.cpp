#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "capture/session_audio_prebuffer.h"
#include "engine/file_streamer.h"
#include "engine/stream_setup.h"
#include "modes/stream_engine_parts.h"
#include "unit/net_websocket/raw_ws_peer.h"
#include "unit/support/chunk_list.h"
#include "unit/support/fake_capture_devices.h"
#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"
#include "unit/support/wav_fixtures.h"

namespace tirsano::modes {
namespace {

using common::ordered_json;

// `failed`: the client failed the connection with `code`, and no close
// frame came back.
std::exception_ptr closed(bool normal, int code, const std::string& reason, bool failed = false) {
  net::CloseRecord rec;
  rec.received = code != net::CLOSE_ABNORMAL && !failed;
  rec.received_code = code;
  rec.received_reason = reason;
  rec.sent = true;
  rec.sent_code = failed ? code : net::CLOSE_NORMAL;
  rec.failed = failed;
  if (normal) return std::make_exception_ptr(net::ConnectionClosedOK(rec));
  return std::make_exception_ptr(net::ConnectionClosedError(rec));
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
    bool failed = false;
  } cases[] = {
      {"normal", true, false, 1000, "bye", "Connection closed (normal close), attempting reconnect: 1000 bye",
       "recv_closed_ok"},
      {"heartbeat", true, true, 1000, "", "Connection closed (heartbeat failure), attempting reconnect: 1000 ",
       "heartbeat"},
      {"abnormal", false, false, 1006, "", "Connection closed, attempting reconnect: 1006 ", "recv_closed_error"},
      {"abnormal, timed out reason", false, false, 1011, "keepalive ping timed out",
       "Connection closed, attempting reconnect: 1011 keepalive ping timed out", "recv_closed_error"},
      {"failed by the client, a message too big", false, false, 1009, "",
       "Connection closed, attempting reconnect: 1009 ", "recv_closed_error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.conn.close_state->reconnect = c.heartbeat;
    testing::StderrCapture err;
    EXPECT_EQ(f.decide_with_stop_soon(closed(c.normal, c.code, c.reason, c.failed)), PassOutcome::next_pass);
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
      {"open time-out", std::make_exception_ptr(net::OpenTimeout()), false, "connect_error"},
      {"refused connect", std::make_exception_ptr(net::ConnectFailure("Connection refused")), false,
       "connect_error"},
      {"handshake 503", std::make_exception_ptr(net::InvalidStatus(503)), false, "connect_error"},
      {"handshake 429", std::make_exception_ptr(net::InvalidStatus(429)), false, "connect_error"},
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
      // A stop gave up the opening: nothing to report, nothing to retry.
      {"opening given up for a stop", std::make_exception_ptr(net::OpenCancelled()), {}, {}},
      {"handshake refused 400", std::make_exception_ptr(net::InvalidStatus(400)),
       {"An unexpected error occurred: " + std::string(net::InvalidStatus(400).what())},
       {"{\"error\": \"UnexpectedError\", \"message\": \"An unexpected error occurred: " +
        std::string(net::InvalidStatus(400).what()) + "\"}"}},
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

// A sender of either kind writing to a provider that stopped reading, with
// what it counted as sent.
class StuckSender {
 public:
  enum Kind { live, file };

  StuckSender(Kind kind, ProviderConnection& conn) : kind_(kind), dir_("teardown") {
    auto ws = conn.ws;
    auto stop = conn.stop_audio_event;
    if (kind == live) {
      world_->names[0] = "Mic";
      // Half-second chunks, far more than the socket buffers hold.
      prebuffer_ = std::make_shared<capture::SessionAudioPrebuffer>(0, 48000, 2, 60.0, 24000,
                                                                     testing::fake_factory(world_));
      cursor_.reset(first_seq_ = prebuffer_->start());
      prebuffer_->attach_recording(recording_, nullptr);
      world_->wait_stream(0)->push(std::string(24000 * 4 * 80, '\0'));
      conn.stream_thread = common::start_background_thread("audio-sender", [this, ws, stop] {
        prebuffer_->stream_to_ws(ws, cursor_, stop);
      });
    } else {
      // 192 kHz, 8 channels: 3 MB of audio a second, paced.
      const std::string path = dir_ / "loud.wav";
      testing::write_raw_pcm_wav(path, 192000, 8, 16 * 192000 * 8);
      conn.stream_thread = common::start_background_thread("audio-sender", [this, ws, stop, path] {
        engine::stream_audio(ws, std::nullopt, 192000, 8, recording_.get(), false, stop, path, control_, nullptr);
      });
    }
    thread_ = conn.stream_thread;
  }
  ~StuckSender() {
    if (prebuffer_) prebuffer_->stop();
  }

  // What the sender counted as sent: chunks past the cursor, or the file
  // position in milliseconds.
  std::int64_t progress() const { return kind_ == live ? cursor_.next_seq() : control_->current_ms.load(); }

  // True once sending has stalled behind the full socket buffers.
  bool wait_stuck() const {
    std::int64_t last = -1;
    for (int still = 0, i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::int64_t now = progress();
      still = now == last && now > 0 ? still + 1 : 0;
      last = now;
      if (still == 3) return true;
    }
    return false;
  }

  // File input: every chunk counted as sent was recorded, and only those:
  // the chunk whose write failed is left for the next connection. Live
  // input: the recording is its writer's, whatever was sent.
  void expect_counted_as_recorded() const {
    if (kind_ == live) {
      EXPECT_LT(cursor_.next_seq() - first_seq_, 80);
    } else {
      std::size_t recorded = 0;
      for (const auto& chunk : *recording_) recorded += chunk.size();
      EXPECT_EQ(static_cast<std::int64_t>(recorded / 16) * 1000 / 192000, control_->current_ms.load());
      EXPECT_LT(control_->current_ms.load(), 8000);
    }
  }

  const std::shared_ptr<common::BackgroundThread>& thread() const { return thread_; }

 private:
  Kind kind_;
  testing::TempDir dir_;
  std::shared_ptr<testing::FakeDeviceWorld> world_ = std::make_shared<testing::FakeDeviceWorld>();
  std::shared_ptr<capture::SessionAudioPrebuffer> prebuffer_;
  engine::AudioCursor cursor_;
  std::int64_t first_seq_ = 0;
  std::shared_ptr<engine::LiveControlState> control_ = std::make_shared<engine::LiveControlState>("file");
  std::shared_ptr<testing::ChunkList> recording_ = std::make_shared<testing::ChunkList>();
  std::shared_ptr<common::BackgroundThread> thread_;
};

TEST(ConnectionEnd, TeardownEndsASenderStuckBehindAProviderThatStoppedReading) {
  const struct {
    const char* name;
    StuckSender::Kind kind;
    bool stopping;
  } cases[] = {
      {"live sender, connection lost", StuckSender::live, false},
      {"live sender, run stopping", StuckSender::live, true},
      {"file sender, connection lost", StuckSender::file, false},
      {"file sender, run stopping", StuckSender::file, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawWsPeer peer({}, testing::not_reading());
    Fixture f;
    f.conn.ws = net::WebSocketConnection::connect(peer.url());
    StuckSender sender(c.kind, f.conn);
    ASSERT_TRUE(sender.wait_stuck());
    if (c.stopping) f.run.shutdown_event->set();
    testing::StderrCapture err;
    const auto start = std::chrono::steady_clock::now();
    teardown_connection(f.run, f.conn);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Two seconds: the sender's grace, or on a stop the closing handshake's
    // deadline, after which the transport is shut and the write fails.
    EXPECT_LT(took, 3.0);
    EXPECT_GE(took, 1.8);
    EXPECT_TRUE(sender.thread()->is_done());
    EXPECT_TRUE(f.conn.ws->is_closed());
    sender.expect_counted_as_recorded();
    const auto lines = err.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[shutdown] stream_thread_still_alive_after_8s"), 0);
  }
}

TEST(ConnectionEnd, AStopCutsTheSendersGraceShort) {
  testing::RawWsPeer peer({}, testing::not_reading());
  Fixture f;
  f.conn.ws = net::WebSocketConnection::connect(peer.url());
  StuckSender sender(StuckSender::live, f.conn);
  ASSERT_TRUE(sender.wait_stuck());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.run.shutdown_event->set();
  });
  testing::StderrCapture err;
  const auto start = std::chrono::steady_clock::now();
  teardown_connection(f.run, f.conn);
  stopper.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  EXPECT_TRUE(sender.thread()->is_done());
  sender.expect_counted_as_recorded();
}

}  // namespace
}  // namespace tirsano::modes
