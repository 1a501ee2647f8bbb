// The receive loop of one provider connection: stop, live pause and renewal
// tests between receives, then one provider message per pass turned into
// one live caption line (or the error that ends the connection).
#include <algorithm>
#include <chrono>

#include "capture/combined_audio_prebuffer.h"
#include "common/output.h"
#include "common/json_parse.h"
#include "common/py_text.h"
#include "engine/live_pause.h"
#include "engine/stream_setup.h"
#include "modes/stream_engine_parts.h"

namespace tirsano::modes {
namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A live encoder that died mid-run is told at once, even while no audio
// is fed (a live pause).
void check_live_encoder(StreamRun& run) {
  if (!run.recording || !run.recording->live_encoder()) return;
  try {
    run.recording->live_encoder()->feed->check_exit();
  } catch (...) {
  }
}

// With combined input a stop drains what was captured, ends the audio and
// gives the provider a short time for its last answers. True when the loop
// must end now.
bool combined_stop_step(StreamRun& run, ProviderConnection& conn, std::optional<double>& stop_finalize_deadline) {
  if (!stop_finalize_deadline) {
    auto combined = std::dynamic_pointer_cast<capture::CombinedSessionAudioPrebuffer>(run.audio_prebuffer);
    if (!combined || !combined->drain_for_stop(*run.audio_cursor, conn.stream_thread)) {
      common::write_stderr_line("[shutdown] combined audio drain timed out or sender closed");
      return true;
    }
    conn.stop_audio_event->set();
    stop_finalize_deadline = engine::monotonic_seconds() + capture::COMBINED_STOP_FINALIZE_SECONDS;
  }
  if (engine::monotonic_seconds() >= *stop_finalize_deadline) {
    common::write_stderr_line("[shutdown] combined finalization timed out");
    return true;
  }
  return false;
}

struct PauseState {
  bool requested = false;
  std::optional<double> finalize_deadline;
};

void begin_live_pause(StreamRun& run, ProviderConnection& conn, PauseState& pause) {
  engine::emit_live_pause_state(*run.control, engine::LiveState::pausing);
  std::int64_t tail = run.audio_cursor->next_seq();
  if (run.audio_prebuffer) {
    try {
      tail = run.audio_prebuffer->stop_capture(false);
    } catch (const std::exception& e) {
      common::write_stderr_line(std::string("[pause] failed to stop capture cleanly: ") + e.what());
    }
  }
  const bool drained = engine::wait_for_audio_cursor(*run.audio_cursor, tail, *run.shutdown_event,
                                                     engine::LIVE_PAUSE_DRAIN_TIMEOUT_S);
  if (!drained) {
    common::write_stderr_line(
        "[pause] timed out draining pre-pause audio; unsent frames will be retained for resume");
  }
  conn.stop_audio_event->set();
  pause.finalize_deadline = engine::monotonic_seconds() + engine::LIVE_PAUSE_FINALIZE_TIMEOUT_S;
  pause.requested = true;
}

// A provider error code ends the connection with the error it means.
[[noreturn]] void raise_provider_error(const ordered_json& res, const ordered_json& raw_code) {
  const auto code = engine::_parse_provider_error_code(raw_code);
  std::string error_message = common::py_str_if_set(common::member_or_null(res, "error_message"));
  if (error_message.empty()) error_message = "Provider error";
  common::write_stderr_line("Error: " + common::py_str(raw_code) + " - " + error_message);
  if (code && (*code == 401 || *code == 402)) {
    common::_emit_error("ProviderUnavailable", engine::PROVIDER_UNAVAILABLE_MESSAGE);
    throw engine::ProviderFatalError("Provider error " + std::to_string(*code) + ": " + error_message);
  }
  const std::string shown = code && *code != 0 ? std::to_string(*code) : common::py_str(raw_code);
  throw engine::ProviderRetryableError("Provider error " + shown + ": " + error_message);
}

// The message's token list, not copied; a value that is not a list shows
// nothing.
const ordered_json& message_tokens(const ordered_json& res) {
  static const ordered_json no_tokens = ordered_json::array();
  auto it = res.find("tokens");
  if (it == res.end() || it->is_null()) return no_tokens;
  if (it->is_array()) return *it;
  common::write_stderr_line("[provider] ignoring tokens that are not a list");
  return no_tokens;
}

}  // namespace

void receive_loop(StreamRun& run, StreamMode& mode, ProviderConnection& conn) {
  const double session_start_time = wall_seconds();
  PauseState pause;
  std::optional<double> stop_finalize_deadline;
  const engine::LiveControlState& control = *run.control;

  while (!run.shutdown_event->is_set() || run.is_combined_input()) {
    check_live_encoder(run);
    // The transcript the save will write grows with the finals.
    if (run.recording && run.recording->save_room())
      run.recording->save_room()->set_held_token_bytes(run.finalized_tokens.held_bytes());
    if (run.shutdown_event->is_set() && run.is_combined_input() &&
        combined_stop_step(run, conn, stop_finalize_deadline)) {
      return;
    }
    if (!run.shutdown_event->is_set() && !run.is_file_input() && control.live_pause_requested.load() &&
        !pause.requested) {
      begin_live_pause(run, conn, pause);
    }
    if (pause.requested && pause.finalize_deadline && engine::monotonic_seconds() >= *pause.finalize_deadline) {
      common::write_stderr_line("[pause] timed out waiting for Soniox finalization; closing stream");
      conn.close_ws();
      return;
    }
    if (!pause.requested && !run.shutdown_event->is_set() &&
        wall_seconds() - session_start_time > static_cast<double>(run.session_duration_s)) {
      common::write_stderr_line("Session expired, reconnecting...");
      ordered_json line = ordered_json::object();
      line["event"] = "reconnecting";
      if (!common::print_json_line(line)) throw OutputClosed();
      return;
    }
    // A quiet second comes back empty; a close (whatever its reason says)
    // throws and ends the connection. A stop wakes the receive at once;
    // once stopping, the receive waits no longer than the stop's deadline.
    const common::Event* wake = run.shutdown_event->is_set() ? nullptr : run.shutdown_event.get();
    double wait_s = 1.0;
    if (stop_finalize_deadline)
      wait_s = std::clamp(*stop_finalize_deadline - engine::monotonic_seconds(), 0.0, wait_s);
    const std::optional<net::WebSocketMessage> message =
        conn.ws->recv(std::chrono::duration<double>(wait_s), wake);
    if (!message) continue;

    if (handle_provider_message(run, mode, message->data) == MessageOutcome::finished) return;
  }
}

MessageOutcome handle_provider_message(StreamRun& run, StreamMode& mode, std::string_view text) {
  ordered_json res;
  try {
    res = common::parse_outside_json_replacing_lone_surrogates(text);
  } catch (const std::exception& e) {
    common::write_stderr_line(std::string("[provider] skipping a message that is not JSON: ") + e.what());
    return MessageOutcome::go_on;
  }
  // Every parsed message counts and reaches the mode's raw log, even one
  // that is then skipped for not being an object.
  run.provider_messages += 1;
  mode.on_provider_message(run, res);
  if (!res.is_object()) {
    common::write_stderr_line("[provider] skipping a message that is not a JSON object");
    return MessageOutcome::go_on;
  }

  const ordered_json& raw_code = common::member_or_null(res, "error_code");
  if (common::py_truthy(raw_code)) raise_provider_error(res, raw_code);

  run.provider_answered_ms = std::max(run.provider_answered_ms, engine::answered_audio_ms(res));
  if (common::py_truthy(common::member_or_null(res, "finished"))) {
    run.provider_finished = true;
    // Final tokens that came with the finished mark are still shown.
    const ordered_json& tokens = message_tokens(res);
    if (!tokens.empty()) mode.show_message(run, res, tokens);
    return MessageOutcome::finished;
  }
  engine::_reset_provider_reconnect_state(run.provider_reconnect_state);
  mode.show_message(run, res, message_tokens(res));
  return MessageOutcome::go_on;
}

}  // namespace tirsano::modes
