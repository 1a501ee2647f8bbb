// The end of a streaming run: release capture, the clock, the debug log and
// the live encoder, publish the live file, then save once.
#include <algorithm>
#include <chrono>

#include <unistd.h>

#include "audio/device_waits.h"
#include "common/output.h"
#include "common/regular_file.h"
#include "common/wav_header.h"
#include "engine/save_tokens.h"
#include "engine/unsent_audio.h"
#include "modes/live_encoder.h"
#include "modes/stream_engine_parts.h"

namespace tirsano::modes {
namespace {

// From a stop to the exit, whatever the peers do.
constexpr double STOP_TO_EXIT_S = 20.0;
// Kept from the save's last request for what follows it: the save's last
// lines and the process's end.
constexpr double EXIT_RESERVE_S = 1.0;
constexpr std::chrono::seconds RECORD_LEFT_WAIT{5};

// The save's requests end by the stop's bound, or at once on a later stop.
net::StopBound save_stop_bound(const StreamRun& run) {
  net::StopBound bound;
  bound.cancel = run.later_stop;
  if (const auto stopped_at = run.stopped_at.get()) {
    bound.deadline = *stopped_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(STOP_TO_EXIT_S - EXIT_RESERVE_S));
  }
  return bound;
}

}  // namespace

ordered_json build_save_log(const StreamRun& run) {
  ordered_json message = ordered_json::object();
  // Both keys first, the tokens last: a key added after them would grow the
  // map, which copies its values, every text of the session among them.
  message["tokens"] = nullptr;
  message["mta"] = nullptr;
  ordered_json mta = ordered_json::object();
  mta["active"] = run.tk != nullptr;
  const auto bias = run.timing ? run.timing->decoder_bias_ms() : std::nullopt;
  mta["decoder_bias_ms"] = bias ? ordered_json(*bias) : ordered_json(nullptr);
  ordered_json sessions = ordered_json::array();
  if (run.timing) {
    for (const auto& segment : run.timing->session_segments()) {
      ordered_json s = ordered_json::object();
      s["session_id"] = segment.session_id;
      s["base_ms"] = segment.base_ms;
      s["frames_at_start"] = segment.frames_at_start;
      sessions.push_back(std::move(s));
    }
  }
  mta["sessions"] = std::move(sessions);
  message["mta"] = std::move(mta);
  message["tokens"] =
      engine::build_save_tokens_with_live_tail(run.finalized_tokens.to_json(), run.latest_non_final_tokens);
  // Moved, not put in a list initializer, which copies.
  ordered_json log = ordered_json::array();
  log.push_back(std::move(message));
  return log;
}

namespace {

// Live input: what was captured and never sent goes into the recording
// before it ends. Either input: what the provider never got is told.
void record_what_is_left(StreamRun& run) {
  std::int64_t never_got = 0;
  if (run.audio_prebuffer) {
    // A writer held up by the disk gets a few seconds; the save after it
    // keeps the rest of the stop's bound.
    auto deadline = std::chrono::steady_clock::now() + RECORD_LEFT_WAIT;
    if (const auto bound = save_stop_bound(run).deadline) deadline = std::min(deadline, *bound);
    try {
      // A later stop leaves no time to wait.
      never_got += run.audio_prebuffer->record_what_is_left(deadline, run.later_stop.get());
    } catch (...) {
    }
  }
  // Sent but never delivered by the last connection's TCP: already recorded.
  for (const auto& m : run.undelivered_audio) never_got += static_cast<std::int64_t>(m.size);
  // With what the senders held back while the link stayed slow.
  if (run.audio_prebuffer) {
    for (const auto& line : run.audio_prebuffer->unsent_teller().at_stop(never_got, run.records_audio()))
      common::write_stderr_line(line);
    return;
  }
  const std::string line = engine::unsent_audio_line(
      never_got, common::pcm_bytes_per_second(run.source.sample_rate, run.source.channels), run.records_audio());
  if (!line.empty()) common::write_stderr_line(line);
}

}  // namespace

void shutdown_and_save(StreamRun& run, StreamMode& mode) {
  // Each of the device's stopping calls waits its own bound, within the
  // stop's.
  audio::bound_device_stops(save_stop_bound(run).deadline);
  record_what_is_left(run);
  if (run.audio_prebuffer) {
    try {
      run.audio_prebuffer->stop();
    } catch (...) {
    }
  }
  if (run.tk) run.tk->close();
  if (run.debug_raw_handle) {
    try {
      run.debug_raw_handle->flush();
    } catch (...) {
    }
    run.debug_raw_handle.reset();
  }
  // A stop that comes from here on (a run that ended on its own, or a
  // further stop) leaves the encoder's finish and the save no time to wait.
  const auto stops_from_here_on = run.shutdown_event->subscribe([later = run.later_stop] { later->set(); });
  const net::StopBound stop = save_stop_bound(run);
  // Ended at one point, the WAV and the encoder's input were given the same
  // audio, however late a sender records.
  if (run.recorded_audio) run.recorded_audio->end();
  const bool recorded = run.recording && run.recording->finish();
  std::optional<WavBeside> wav;
  if (run.options.save_transcription && run.recording) {
    const common::RecordingFile& file = *run.recording;
    const auto bytes_per_second = common::pcm_bytes_per_second(file.sample_rate(), file.channels());
    wav = WavBeside{recorded, static_cast<double>(file.data_bytes()) / static_cast<double>(bytes_per_second)};
  }
  const LiveEncoderEnd encoder = finish_live_encoder(run, stop, wav);
  publish_live_file(run, encoder, wav);

  // Without a save nothing of the recording is kept, as before it was
  // written through.
  if (!run.options.save_transcription) {
    if (run.recording && common::names_open_file(run.recording->path(), run.recording->descriptor()))
      ::unlink(run.recording->path().c_str());
    return;
  }
  const auto save_start = std::chrono::steady_clock::now();
  ordered_json log = build_save_log(run);
  // The log holds every final now; the run ends after the save.
  run.finalized_tokens.clear();
  saves::RecordedPcm pcm;
  if (run.recording) {
    // Beside the live encoder the WAV is told short only where it is used.
    if (!recorded && !run.use_stream_encode)
      common::write_stderr_line("[warn] the audio recording is incomplete: " + run.recording->path());
    pcm.wav_path = run.recording->path();
    pcm.wav_fd = run.recording->descriptor();
    pcm.sample_rate = run.source.sample_rate;
    pcm.channels = run.source.channels;
    pcm.beside_live_encoder = run.use_stream_encode;
    pcm.live_encoder_fault = encoder.fault;
    pcm.wav_incomplete = !recorded;
  }
  if (run.stream_encoder_file) pcm.live_fd = run.stream_encoder_file->get();
  saves::SaveOptions save_options = mode.save_options(run);
  save_options.stop = stop;
  saves::save_transcription_log(std::move(log), run.options.enable_endpoint_detection, pcm, save_options);
  const auto save_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - save_start).count();
  common::write_stderr_line("[timing] save_transcription_log_ms=" + std::to_string(save_ms));
}

}  // namespace tirsano::modes
