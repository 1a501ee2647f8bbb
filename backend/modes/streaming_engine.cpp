#include "modes/streaming_engine.h"

#include "audio/device_waits.h"
#include "common/env.h"
#include "common/output.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/url_redact.h"
#include "engine/soniox_context.h"
#include "engine/stdin_watcher.h"
#include "engine/stop_signals.h"
#include "modes/capture_selection.h"
#include "modes/capture_start.h"
#include "modes/stream_engine_parts.h"

namespace tirsano::modes {
namespace {

std::optional<std::string> trimmed_or_none(const std::string& name) {
  std::string v = common::trim(common::env_get_or_empty(name));
  if (v.empty()) return std::nullopt;
  return v;
}

void read_settings(StreamRun& run) {
  run.backend_url = common::env_get("TIRSANO_BACKEND_CLOUD_URL");
  run.access_token = common::env_get("SUPABASE_ACCESS_TOKEN");
  common::write_stderr_line("[backend] Cloud URL: " +
                            (run.backend_url ? common::redact_url_userinfo(*run.backend_url) : std::string("None")));
  common::write_stderr_line(std::string("[backend] Access Token present: ") +
                            (run.access_token && !run.access_token->empty() ? "True" : "False"));
  run.provider_reconnect_state = engine::_new_provider_reconnect_state();
  run.reconnect_token.reset();
  run.pending_reconnect_info.reset();
  run.connected_at.reset();
  run.audio_ms_at_connect.reset();
  run.provider_messages = 0;
  run.client_session_id = trimmed_or_none("TIRSANO_CLIENT_SESSION_ID");
  run.app_version = trimmed_or_none("TIRSANO_DESKTOP_APP_VERSION");
  run.base_soniox_context = engine::parse_soniox_context_json(run.options.context_json);
  run.provider_session_count = 0;
}

}  // namespace

ordered_json build_start_request(const StreamRun& run, const StreamMode& mode, const std::string& api_key,
                                 const ordered_json& context) {
  const StreamOptions& o = run.options;
  ordered_json req = ordered_json::object();
  req["api_key"] = api_key;
  req["audio_format"] = "pcm_s16le";
  req["sample_rate"] = run.source.sample_rate;
  req["num_channels"] = run.source.channels;
  req["model"] = "stt-rt-v6";
  req["enable_endpoint_detection"] = o.enable_endpoint_detection;
  req["enable_speaker_diarization"] = o.enable_speaker_diarization;
  req["enable_language_identification"] = o.enable_language_identification;
  req["language_hints"] = o.language_hints;
  if (o.language_hints_strict) req["language_hints_strict"] = true;
  mode.add_start_request_keys(run, req);
  if (context.is_object() && !context.empty()) req["context"] = context;
  return req;
}

namespace {

// The run's files in the saves folder (the recording, the live file) are let
// go on a thread of their own when the run ends, saved or not: on a folder
// that stopped answering a file's last close waits for it, and the exit must
// not. Whatever holds them (the capture store's writer, the tee, the
// save-room watch) goes with them, the files last.
struct RunFiles {
  std::shared_ptr<recording::SessionRecording> recording;
  std::shared_ptr<capture::SessionAudioPrebuffer> prebuffer;
};

class RunFilesLetGo {
 public:
  explicit RunFilesLetGo(StreamRun& run) : run_(run) {}
  RunFilesLetGo(const RunFilesLetGo&) = delete;
  RunFilesLetGo& operator=(const RunFilesLetGo&) = delete;
  ~RunFilesLetGo() {
    try {
      RunFiles* const held = new RunFiles{std::move(run_.recording), std::move(run_.audio_prebuffer)};
      try {
        (void)common::start_background_thread("run-files", [held] { delete held; });
      } catch (...) {
        // No thread to spare: they stay open until the process's end.
      }
    } catch (...) {
    }
  }

 private:
  StreamRun& run_;
};

}  // namespace

void show_live_delta(StreamRun& run, const engine::LiveDelta& delta) {
  run.latest_non_final_tokens = delta.non_final;
  if (!engine::print_live_delta(delta)) throw OutputClosed();
}

void run_streaming_mode(const StreamOptions& options, StreamMode& mode) {
  // A live file announced by an earlier run is not this run's recording.
  common::env_unset("TIRSANO_STREAMED_AUDIO_PATH");

  StreamRun run(options);
  const RunFilesLetGo files_let_go(run);
  // From the stop on, a shell that no longer reads standard output cannot
  // hold the run, its save or its exit.
  const auto output_release = run.shutdown_event->subscribe(common::release_stdout);
  engine::watch_stop_signals(run.shutdown_event, run.control, run.further_stop);
  engine::start_stdin_stop_watcher(run.shutdown_event, run.control, run.further_stop);
  // A sound server that does not answer holds neither the start nor the stop.
  audio::set_device_wait_settings({run.shutdown_event, run.later_stop});

  // A stop while the sound server is asked still ends in a save, as a stop
  // a moment later would: of what there is, which is nothing yet.
  if (auto failure = mode.select_source(options, run.source)) {
    report_selection_failure(*failure);
    if (failure->stopped) shutdown_and_save(run, mode);
    return;
  }
  if (!start_capture_prebuffer(run)) {
    if (run.shutdown_event->is_set()) shutdown_and_save(run, mode);
    return;
  }
  start_recording(run);
  start_audio_clock(run);
  start_recording_writer(run);
  mode.open_debug_log(run);

  TokenTimingSettings timing;
  timing.policy = mode.timing_policy(run);
  timing.tk = run.tk;
  timing.recorded_bytes = [&run] { return run.recorded_bytes(); };
  timing.sample_rate = run.source.sample_rate;
  timing.channels = run.source.channels;
  timing.debug = options.debug_raw_log;
  run.timing = std::make_unique<TokenTiming>(std::move(timing));

  read_settings(run);
  session_loop(run, mode);
  shutdown_and_save(run, mode);
}

}  // namespace tirsano::modes
