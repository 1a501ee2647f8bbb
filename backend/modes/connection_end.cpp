// How a provider connection ends: its teardown (heartbeat threads, then the
// audio sender) and, after an error, the decision to reconnect, park the run
// in a live pause, or end it.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "cloud/net_errors.h"
#include "net/net_lookup.h"
#include "common/output.h"
#include "engine/live_pause.h"
#include "engine/stream_setup.h"
#include "modes/reconnect_report.h"
#include "modes/stream_engine_parts.h"

namespace tirsano::modes {
namespace {

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Records one failure; false (after the ProviderUnavailable line) when the
// budget is spent.
bool spend_budget(StreamRun& run, engine::ReconnectBudgetStatus* status_out = nullptr) {
  const engine::ReconnectBudgetStatus status = engine::_record_provider_reconnect_failure(run.provider_reconnect_state);
  if (status_out) *status_out = status;
  if (status.exhausted) {
    common::_emit_error("ProviderUnavailable", engine::PROVIDER_RECONNECT_EXHAUSTED_MESSAGE);
    return false;
  }
  return true;
}

bool pause_or_lost_device(StreamRun& run) {
  if (run.control->live_pause_requested.load()) return true;
  return engine::_pause_for_lost_audio_device(*run.control, run.audio_prebuffer);
}

PassOutcome after_close(StreamRun& run, const ProviderConnection& conn, const net::ConnectionClosed& closed,
                        bool normal) {
  // During a stop, or after the heartbeat ended the session, nothing is
  // retried, whatever kind of close it was.
  if (run.shutdown_event->is_set() || conn.close_state->fatal.load()) return PassOutcome::end_run;
  const bool heartbeat = conn.close_state->reconnect.load();
  const std::string code_text = std::to_string(closed.code()) + " " + closed.reason();
  if (normal) {
    common::write_stderr_line(std::string("Connection closed (") + (heartbeat ? "heartbeat failure" : "normal close") +
                              "), attempting reconnect: " + code_text);
  } else {
    common::write_stderr_line("Connection closed, attempting reconnect: " + code_text);
  }
  if (pause_or_lost_device(run)) return PassOutcome::next_pass;
  if (!spend_budget(run)) return PassOutcome::end_run;
  note_reconnect(run, heartbeat ? "heartbeat" : (normal ? "recv_closed_ok" : "recv_closed_error"), closed.code());
  engine::_wait_before_provider_reconnect(5, *run.shutdown_event, *run.control);
  return PassOutcome::next_pass;
}

bool is_transport_error(const std::exception& e) {
  if (dynamic_cast<const net::OpenTimeout*>(&e) || dynamic_cast<const net::ConnectFailure*>(&e) ||
      dynamic_cast<const OutputClosed*>(&e) || dynamic_cast<const std::system_error*>(&e) ||
      dynamic_cast<const cloud::NetError*>(&e) || dynamic_cast<const net::LookupError*>(&e)) {
    return true;
  }
  // An overloaded or failing service refuses the opening handshake: retry.
  if (auto* status = dynamic_cast<const net::InvalidStatus*>(&e)) return status->is_retryable();
  return false;
}

// A sender still writing this long into a teardown is stuck behind a
// provider that stopped reading.
constexpr std::chrono::seconds SENDER_WRITE_GRACE{2};
constexpr std::chrono::seconds SENDER_JOIN_LIMIT{8};
constexpr std::chrono::seconds HEARTBEAT_JOIN_LIMIT{3};

// Waits for the sender; one still writing after the grace (none when the
// run is stopping, and a stop ends the grace early) has its transport shut,
// so that its write fails and the chunk it held stays unsent for the next
// connection. True when the sender ended.
bool stop_sender(const StreamRun& run, const ProviderConnection& conn, bool stopping,
                 std::chrono::steady_clock::time_point start) {
  if (!conn.stream_thread) return true;
  const common::BackgroundThread& sender = *conn.stream_thread;
  if (!stopping) {
    const auto grace_end = start + SENDER_WRITE_GRACE;
    while (std::chrono::steady_clock::now() < grace_end && !run.shutdown_event->is_set()) {
      if (sender.join_for(std::chrono::milliseconds(50))) return true;
    }
  }
  if (sender.is_done()) return true;
  if (conn.ws) conn.ws->shutdown_transport();
  return sender.join_for(start + SENDER_JOIN_LIMIT - std::chrono::steady_clock::now());
}

}  // namespace

void teardown_connection(StreamRun& run, ProviderConnection& conn) {
  conn.hb_stop_event->set();
  if (conn.hb_launcher_thread) {
    try {
      (void)conn.hb_launcher_thread->join_for(std::chrono::seconds(2));
    } catch (...) {
    }
  }
  if (auto hb = conn.hb_thread()) {
    const auto start = std::chrono::steady_clock::now();
    // The stop event cuts a beat in flight short; the bound only guards the
    // stop against a heartbeat thread that cannot end.
    if (!hb->join_for(HEARTBEAT_JOIN_LIMIT)) {
      common::write_stderr_line("[shutdown] heartbeat_thread_still_alive_after_" +
                                std::to_string(HEARTBEAT_JOIN_LIMIT.count()) + "s");
    }
    common::write_stderr_line("[shutdown] heartbeat_join_ms=" + std::to_string(ms_since(start)));
  }
  conn.stop_audio_event->set();
  const auto start = std::chrono::steady_clock::now();
  const bool stopping = run.shutdown_event->is_set();
  // Bounded by the closing handshake's own deadline.
  if (stopping) conn.close_ws();
  const bool sender_done = stop_sender(run, conn, stopping, start);
  common::write_stderr_line("[shutdown] stream_join_ms=" + std::to_string(ms_since(start)));
  if (!sender_done) {
    common::write_stderr_line("[shutdown] stream_thread_still_alive_after_8s");
    common::write_stderr_line("[warn] audio the last connection's sender sends from now on is left out of the "
                              "save: it did not end");
  }
}

PassOutcome decide_after_error(StreamRun& run, const ProviderConnection& conn, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::OpenCancelled&) {
    // The stop gave up the opening: the run ends as for any stop.
    return PassOutcome::end_run;
  } catch (const net::ConnectionClosedOK& closed) {
    return after_close(run, conn, closed, true);
  } catch (const net::ConnectionClosedError& closed) {
    return after_close(run, conn, closed, false);
  } catch (const engine::ProviderRetryableError& e) {
    if (run.control->live_pause_requested.load()) return PassOutcome::next_pass;
    engine::ReconnectBudgetStatus status;
    if (!spend_budget(run, &status)) return PassOutcome::end_run;
    const std::int64_t exponent = std::clamp<std::int64_t>(status.attempts - 1, 0, 4);
    const std::int64_t delay_s = std::min<std::int64_t>(std::int64_t{1} << exponent, 15);
    common::write_stderr_line("[provider] retryable error; reconnecting in " + std::to_string(delay_s) +
                              "s: " + e.what());
    note_reconnect(run, "provider_error");
    engine::_wait_before_provider_reconnect(static_cast<double>(delay_s), *run.shutdown_event, *run.control);
    return PassOutcome::next_pass;
  } catch (const engine::ProviderFatalError& e) {
    common::write_stderr_line(std::string("[provider] fatal error: ") + e.what());
    return PassOutcome::end_run;
  } catch (const std::exception& e) {
    if (is_transport_error(e)) {
      common::write_stderr_line(std::string("[warn] provider connection failed; retrying: ") + e.what());
      if (run.control->live_pause_requested.load()) return PassOutcome::next_pass;
      if (!spend_budget(run)) return PassOutcome::end_run;
      note_reconnect(run, run.connected_at ? "transport_error" : "connect_error");
      engine::_wait_before_provider_reconnect(4, *run.shutdown_event, *run.control);
      return PassOutcome::next_pass;
    }
    const std::string message = std::string("An unexpected error occurred: ") + e.what();
    common::write_stderr_line(message);
    ordered_json line = ordered_json::object();
    line["error"] = "UnexpectedError";
    line["message"] = message;
    if (!common::print_json_line(line)) throw OutputClosed();
    return PassOutcome::end_run;
  }
}

}  // namespace tirsano::modes
