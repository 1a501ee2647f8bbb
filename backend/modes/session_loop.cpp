// The loop over cloud sessions and provider connections: live pause gate,
// cloud session, connection opening, first heartbeat, start request, audio
// sender, then the receive loop and the decision on how the pass ends.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "audio/device_waits.h"
#include "cloud/cloud_answers.h"
#include "cloud/cloud_session.h"
#include "common/output.h"
#include "common/py_text.h"
#include "common/saturating.h"
#include "common/wav_header.h"
#include "engine/file_streamer.h"
#include "engine/keepalive.h"
#include "engine/live_pause.h"
#include "engine/soniox_continuation_context.h"
#include "engine/stream_setup.h"
#include "modes/first_heartbeat.h"
#include "modes/stream_engine_parts.h"

namespace tirsano::modes {
namespace {

using std::chrono::duration;

// The session loop's own error lines: a failed write ends the mode.
void print_or_throw(const ordered_json& line) {
  if (!common::print_json_line(line)) throw OutputClosed();
}

void print_error_or_throw(const std::string& code, const std::string& message) {
  ordered_json line = ordered_json::object();
  line["error"] = code;
  line["message"] = message;
  print_or_throw(line);
}

// Waits before the next pass; a stop ends the wait early.
void retry_wait(const StreamRun& run, double seconds) { (void)run.shutdown_event->wait(duration<double>(seconds)); }

// The first captured chunk the provider may still need: the next one to
// send, or an earlier one the last connection never delivered.
std::int64_t first_chunk_needed(const StreamRun& run) {
  std::int64_t first = run.audio_cursor->next_seq();
  for (const auto& m : run.undelivered_audio) first = std::min(first, m.tag);
  return first;
}

}  // namespace

bool live_pause_gate(StreamRun& run) {
  engine::LiveControlState& control = *run.control;
  if (!control.live_paused.load()) {
    if (run.audio_prebuffer) {
      try {
        run.audio_prebuffer->stop_capture(false);
        run.audio_prebuffer->discard_before(first_chunk_needed(run));
      } catch (...) {
      }
    }
    control.live_paused = true;
    engine::_emit_live_paused(control);
  }
  while (!run.shutdown_event->is_set() && control.live_pause_requested.load() &&
         !control.live_resume_requested.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (run.shutdown_event->is_set()) return false;
  if (control.live_resume_requested.load()) {
    engine::emit_live_pause_state(control, engine::LiveState::resuming);
    try {
      if (run.audio_prebuffer) run.audio_prebuffer->start_resume_epoch(first_chunk_needed(run));
    } catch (const audio::DeviceWaitCancelled&) {
      return false;  // the run's stop: no device failure
    } catch (const std::exception& e) {
      common::_emit_error("AudioDeviceError", std::string("Failed to resume the audio device: ") + e.what());
      control.live_resume_requested = false;
      control.live_pause_reason = engine::LivePauseReason::audio_device;
      engine::emit_live_pause_state(control, engine::LiveState::paused, {{"reason", "audio_device"}});
      return false;
    }
    control.live_pause_requested = false;
    control.live_resume_requested = false;
    control.live_paused = false;
    control.live_pause_reason = engine::LivePauseReason::none;
  }
  return true;
}

namespace {

void start_sender(StreamRun& run, const std::shared_ptr<ProviderConnection>& conn) {
  auto ws = conn->ws;
  auto stop = conn->stop_audio_event;
  const bool keepalive = run.options.enable_keepalive;
  auto resend = conn->resend;
  if (run.is_file_input()) {
    // The file run's hand-off queue (none: nothing is recorded). The
    // sender's own copy keeps it alive however late the sender ends.
    auto recording = run.recording ? run.recording->file_queue() : nullptr;
    auto meter = run.audio_meter;
    auto control = run.control;
    const std::string path = run.options.file_path.value_or("");
    const auto rate = run.source.sample_rate;
    const auto channels = run.source.channels;
    conn->stream_thread = common::start_background_thread(
        "audio-sender", [ws, stop, recording, meter, keepalive, control, path, rate, channels, resend] {
          engine::stream_audio(ws, std::nullopt, rate, channels, recording.get(), keepalive, stop, path, control,
                               meter, resend);
        });
  } else {
    auto prebuffer = run.audio_prebuffer;
    auto cursor = run.audio_cursor;
    auto skips = conn->skips;
    conn->stream_thread = common::start_background_thread(
        "audio-sender", [ws, stop, keepalive, prebuffer, cursor, resend, skips] {
          prebuffer->stream_to_ws(
              ws, *cursor, stop, keepalive,
              [](std::shared_ptr<net::WebSocketConnection> w, std::shared_ptr<common::Event> e) {
                engine::send_keepalive(w, e);
              },
              resend, skips);
        });
  }
}

// What the next connection's sender sends first: what the last one never
// delivered, from the file, or from the capture store while it holds it.
std::shared_ptr<engine::AudioResend> audio_to_resend(const StreamRun& run) {
  std::shared_ptr<engine::AudioResend> resend;
  if (run.is_file_input()) {
    resend = engine::file_resend(run.undelivered_audio, run.control->seek_generation());
  } else {
    engine::HeldChunks held;
    if (const auto prebuffer = run.audio_prebuffer) {
      held = [prebuffer](const std::vector<std::int64_t>& seqs) {
        std::vector<engine::ResendChunk> chunks;
        for (const auto& c : prebuffer->held_chunks(seqs)) chunks.push_back({c.seq, c.data->size(), c.data});
        return chunks;
      };
    }
    resend = engine::capture_resend(run.undelivered_audio, held,
                                    common::pcm_bytes_per_second(run.source.sample_rate, run.source.channels),
                                    run.records_audio(),
                                    run.audio_prebuffer ? &run.audio_prebuffer->unsent_teller() : nullptr);
  }
  engine::tell_resend(*resend, run.source.sample_rate, run.source.channels);
  return resend;
}

// Once a connection that carried audio is over: how it ended, for the
// stop's lines.
void note_stream_end(StreamRun& run, const net::WebSocketConnection& ws) {
  const auto sent = static_cast<std::int64_t>(std::min<std::uint64_t>(ws.binary_bytes_sent(), common::INT64_HIGHEST));
  if (sent <= 0) return;
  engine::StreamEnd end;
  end.sent_bytes = sent;
  const auto record = ws.close_record();
  end.finished = run.provider_finished || (record && record->answered);
  end.reset = record && record->reset;
  if (const auto undelivered = ws.undelivered()) {
    for (const auto& m : *undelivered) end.undelivered_bytes += static_cast<std::int64_t>(m.size);
  }
  const std::int64_t bytes_per_frame = common::pcm_bytes_per_frame(std::max<std::int64_t>(1, run.source.channels));
  // Whole frames: the answers name a time, the audio comes in frames.
  const double answered_frames =
      std::floor(run.provider_answered_ms / 1000.0 * static_cast<double>(run.source.sample_rate));
  end.answered_bytes = answered_frames * static_cast<double>(bytes_per_frame) >= static_cast<double>(sent)
                           ? sent
                           : static_cast<std::int64_t>(answered_frames) * bytes_per_frame;
  if (run.timing) end.answers_end_ms = run.timing->timeline_ms_at(run.provider_answered_ms);
  run.last_stream_end = end;
}

// Once a connection is over: what its TCP never delivered goes first on the
// next one. A connection whose sender never started leaves that as it was.
void keep_undelivered_audio(StreamRun& run, const ProviderConnection& conn) {
  if (!conn.resend || !conn.ws) return;
  run.undelivered_audio = engine::undelivered_at_end(*conn.ws, *conn.resend, run.shutdown_event->is_set(),
                                                     run.shutdown_event.get());
  note_stream_end(run, *conn.ws);
}

// Steps 8 to 14 of a pass, on an already made connection context.
void run_connection(StreamRun& run, StreamMode& mode, const std::shared_ptr<ProviderConnection>& conn,
                    const std::string& ws_url, const std::string& api_key) {
  const auto connect_start = std::chrono::steady_clock::now();
  net::WebSocketOpenOptions open_options;
  open_options.bearer_token = api_key;
  open_options.cancel = run.shutdown_event.get();
  conn->ws = net::WebSocketConnection::connect(ws_url, open_options);
  const auto ws_connect_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connect_start).count();
  run.connected_at = engine::monotonic_seconds();
  run.audio_ms_at_connect = engine::_timekeeper_audio_ms(run.tk);
  common::write_stderr_line("[timing] ws_connect_ms=" + std::to_string(ws_connect_ms));

  conn->hb_launcher_thread = launch_first_heartbeat(conn);

  const ordered_json context = run.provider_session_count > 0
                                   ? engine::context_with_continuation(run.base_soniox_context, run.finalized_tokens)
                                   : engine::context_with_continuation(run.base_soniox_context, ordered_json::array());
  conn->ws->send_text(common::dumps_line(build_start_request(run, mode, api_key, context)));

  conn->resend = audio_to_resend(run);
  std::int64_t undelivered_bytes = 0;
  for (const auto& m : run.undelivered_audio) undelivered_bytes += static_cast<std::int64_t>(m.size);
  const auto bytes_per_frame = common::pcm_bytes_per_frame(std::max<std::int64_t>(1, run.source.channels));
  run.timing->start_connection(conn->resend->frames(run.source.channels), conn->skips,
                               undelivered_bytes / bytes_per_frame);
  run.provider_session_count += 1;

  start_sender(run, conn);
  if (!run.is_file_input() && run.control->live_state.load() == engine::LiveState::resuming) {
    engine::emit_live_pause_state(*run.control, engine::LiveState::active);
  }
  try {
    receive_loop(run, mode, *conn);
  } catch (...) {
    teardown_connection(run, *conn);
    throw;
  }
  teardown_connection(run, *conn);
}

// One pass after the gate. Returns how the loop goes on.
PassOutcome session_pass(StreamRun& run, StreamMode& mode) {
  if (!run.backend_url || run.backend_url->empty() || !run.access_token || run.access_token->empty()) {
    print_error_or_throw("ConfigError", "Missing Cloud URL or User Token.");
    retry_wait(run, 5.0);
    return PassOutcome::next_pass;
  }
  cloud::CloudSessionResult result =
      cloud::get_cloud_session(*run.backend_url, *run.access_token, run.reconnect_token, run.client_session_id,
                               run.app_version, run.pending_reconnect_info, run.shutdown_event.get());
  if (result.cancelled) return PassOutcome::end_run;  // a stop: nothing to report
  if (!result.session || result.session->empty()) {
    std::string code = "SessionError";
    if (result.error) {
      print_or_throw(*result.error);
      code = common::py_str_if_set(common::member_or_null(*result.error, "error"));
    } else {
      print_error_or_throw("SessionError", cloud::SESSION_ERROR_MESSAGE);
    }
    if (code == "AuthError" || code == "AccountBlocked" || code == "SessionRefreshError") return PassOutcome::end_run;
    retry_wait(run, 5.0);
    return PassOutcome::next_pass;
  }
  const ordered_json& sess = *result.session;
  run.pending_reconnect_info.reset();
  const std::string api_key = common::py_str_if_set(common::member_or_null(sess, "soniox_key"));
  const std::string heartbeat_token = common::py_str_if_set(common::member_or_null(sess, "heartbeat_token"));
  const std::string reconnect_token = common::py_str_if_set(common::member_or_null(sess, "reconnect_token"));
  if (!reconnect_token.empty()) run.reconnect_token = reconnect_token;
  std::string ws_url = common::py_str_if_set(common::member_or_null(sess, "soniox_ws_url"));
  if (api_key.empty()) {
    print_error_or_throw("ConfigError", "No API Key available from Cloud.");
    retry_wait(run, 5.0);
    return PassOutcome::next_pass;
  }
  if (!run.is_file_input() && run.control->live_pause_requested.load()) return PassOutcome::next_pass;
  if (ws_url.empty()) ws_url = engine::default_websocket_url;

  auto conn = std::make_shared<ProviderConnection>();
  conn->backend_url = *run.backend_url;
  conn->set_heartbeat_token(heartbeat_token);
  run.connected_at.reset();
  run.audio_ms_at_connect.reset();
  run.provider_messages = 0;
  run.provider_answered_ms = 0;
  run.provider_finished = false;

  std::exception_ptr error;
  try {
    run_connection(run, mode, conn, ws_url, api_key);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) {
    conn->close_ws();
    keep_undelivered_audio(run, *conn);
    return PassOutcome::next_pass;
  }
  if (conn->ws) {
    // A failure before the receive loop: stop what the connection started.
    if (!conn->hb_stop_event->is_set()) teardown_connection(run, *conn);
    conn->ws->close(net::CLOSE_INTERNAL_ERROR);
  }
  keep_undelivered_audio(run, *conn);
  return decide_after_error(run, *conn, error);
}

}  // namespace

void start_recording_writer(StreamRun& run) {
  if (!run.is_file_input()) {
    if (run.audio_prebuffer) {
      const auto& recording = run.recording;
      run.audio_prebuffer->attach_recording(run.records_audio() ? recording->sink() : nullptr, run.audio_meter,
                                            recording ? recording->at_writer_end() : nullptr,
                                            recording ? recording->stop() : nullptr);
    }
    return;
  }
  if (run.records_audio()) run.recording->start_file_writer(capture::prebuffer_max_seconds());
}

void session_loop(StreamRun& run, StreamMode& mode) {
  while (!run.shutdown_event->is_set()) {
    if (!run.is_file_input() && run.control->live_pause_requested.load()) {
      if (!live_pause_gate(run)) continue;
    }
    if (session_pass(run, mode) == PassOutcome::end_run) return;
  }
}

}  // namespace tirsano::modes
