// The end of a streaming run: release capture, the clock, the debug log and
// the live encoder, publish the live file, then save once.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "audio/device_waits.h"
#include "common/output.h"
#include "common/deadline.h"
#include "common/regular_file.h"
#include "common/threads.h"
#include "common/wav_header.h"
#include "engine/save_tokens.h"
#include "engine/unsent_audio.h"
#include "modes/stream_engine_parts.h"
#include "recording/recording_lines.h"
#include "saves/audio_export.h"
#include "saves/whole_file.h"

namespace tirsano::modes {
namespace {

// From a stop to the exit, whatever the peers and the disk do: a second
// within the 20 s promised, for a busy machine.
constexpr double STOP_TO_EXIT_S = 19.0;
// Kept from the save's last request for what follows it: the save's last
// lines and the process's end.
constexpr double EXIT_RESERVE_S = 1.2;
// What a save gets after a further stop cut its waits short: enough for
// the steps left to say what they did not do, not to wait on a disk.
constexpr double AFTER_LATER_STOP_S = 1.0;
constexpr std::chrono::seconds RECORD_LEFT_WAIT{5};
// A file system that stops answering holds whatever call the save makes on
// it (a create, a write, a rename, a read of the saves list), not only the
// syncs and renames bounded inside the save; so the save is left behind a
// little past the time those may take, once they have had it.
constexpr double SAVE_LEFT_BEHIND_PAST_DEADLINE_S = saves::FILE_STEPS_PAST_DEADLINE_S + 0.2;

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

enum class SaveWait { done, left_behind, cut_by_later_stop };

// Waits for the save's thread until the stop's bound, which counts from the
// stop even when it comes only during the save (a run that ended on its
// own). A further stop, after the first wherever it came, leaves the save a
// moment only.
SaveWait wait_save_within_the_bound(const StreamRun& run, const common::BackgroundThread& save) {
  // A further stop sets the later one too.
  const common::Event::Subscription woken = run.later_stop->subscribe([&save] { save.wake(); });
  const double bound_s = STOP_TO_EXIT_S - EXIT_RESERVE_S + SAVE_LEFT_BEHIND_PAST_DEADLINE_S;
  for (;;) {
    auto stopped = run.stopped_at.get();
    if (!stopped && run.later_stop->is_set()) stopped = std::chrono::steady_clock::now();
    if (stopped) {
      const auto end = common::deadline_after(bound_s, *stopped);
      const common::Event* further = run.further_stop.get();
      if (save.join_until(end, further)) return SaveWait::done;
      if (!further->is_set()) return SaveWait::left_behind;
      const auto moment = std::min(end, common::deadline_after(AFTER_LATER_STOP_S));
      return save.join_until(moment) ? SaveWait::done : SaveWait::cut_by_later_stop;
    }
    if (save.join_until(common::deadline_after(3600.0), run.later_stop.get())) return SaveWait::done;
  }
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

// What the recording's end found.
struct RecordingEnd {
  std::int64_t never_got = 0;  // bytes the provider never got
  std::int64_t captured = 0;   // bytes of the run's audio, recorded or not
  // The writer wrote all it was given: not abandoned, no chunk let go unwritten.
  bool whole = true;
};

// What the recording's end may wait: a few seconds from now (the save
// after it keeps the rest of the stop's bound), within the stop's bound.
std::chrono::steady_clock::time_point recording_end_deadline(const StreamRun& run) {
  auto deadline = std::chrono::steady_clock::now() + RECORD_LEFT_WAIT;
  if (const auto bound = save_stop_bound(run).deadline) deadline = std::min(deadline, *bound);
  return deadline;
}

// The recording's writer writes what is left within a few seconds of the
// stop; a writer held by the disk is left behind.
RecordingEnd end_recording(StreamRun& run) {
  RecordingEnd end;
  const auto deadline = recording_end_deadline(run);
  // A later stop leaves no time to wait.
  const common::Event* cancel = run.later_stop.get();
  if (run.audio_prebuffer) {
    try {
      const capture::RecordingRemains remains = run.audio_prebuffer->record_what_remains(deadline, cancel);
      end.never_got = remains.never_sent_bytes;
      end.captured = remains.captured_bytes;
      end.whole = remains.whole;
    } catch (...) {
    }
  }
  if (run.recording) {
    if (const auto writer = run.recording->end_file_writer(deadline, cancel)) {
      end.whole = writer->whole;
      end.captured = writer->offered;
    }
  }
  // Sent but never delivered by the last connection's TCP.
  for (const auto& m : run.undelivered_audio) end.never_got += static_cast<std::int64_t>(m.size);
  return end;
}

// What the provider never got, and when the recording lacks any of the
// run's audio, how much it holds and how much it lacks: each line true of
// the file as the save finds it. `live_saved`: the live encoder's file is
// the session's audio.
void tell_recording_end(const StreamRun& run, const RecordingEnd& end,
                        const recording::SessionRecording::Ending& ending) {
  const std::int64_t bytes_per_second = common::pcm_bytes_per_second(run.source.sample_rate, run.source.channels);
  const recording::RecordingStop* stop = run.recording ? run.recording->stop().get() : nullptr;
  recording::SavedRecording saved;
  saved.captured = end.captured;
  if (run.recording) saved = run.recording->saved(ending, end.captured);
  const recording::RecordingEndLines told = recording::recording_end_lines(
      saved, run.records_audio(), ending.recorded, stop, bytes_per_second);
  // A provider that did not finish may yet read, after an end in order,
  // what its TCP had not acknowledged: that is told as what may not have
  // reached it, with all it was sent past its answers, never as lost.
  std::int64_t never_got = end.never_got;
  std::string unconfirmed;
  if (const auto& last = run.last_stream_end; last && !last->finished) {
    never_got -= std::min(never_got, last->undelivered_bytes - engine::surely_undelivered_bytes(*last));
    unconfirmed = engine::unconfirmed_audio_line(*last, bytes_per_second, told.lost_audio_recorded);
  }
  // Live input: with what the senders held back while the link stayed slow.
  std::vector<std::string> lines;
  if (run.audio_prebuffer) {
    lines = run.audio_prebuffer->unsent_teller().at_stop(never_got, told.lost_audio_recorded);
  } else if (auto line = engine::unsent_audio_line(never_got, bytes_per_second, told.lost_audio_recorded);
             !line.empty()) {
    lines.push_back(std::move(line));
  }
  if (!unconfirmed.empty()) lines.push_back(std::move(unconfirmed));
  if (told.holds) lines.push_back(*told.holds);
  for (const auto& line : lines) common::write_stderr_line(line);
}

}  // namespace

void shutdown_and_save(StreamRun& run, StreamMode& mode) {
  // Each of the device's stopping calls waits its own bound, within the
  // stop's.
  audio::bound_device_stops(save_stop_bound(run).deadline);
  const RecordingEnd recording_end = end_recording(run);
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
  const std::shared_ptr<recording::SessionRecording> session = run.recording;
  recording::SessionRecording::Ending ending;
  if (session) {
    ending = session->end(recording_end.whole, run.options.save_transcription, stop, recording_end_deadline(run),
                          run.later_stop.get());
  }
  tell_recording_end(run, recording_end, ending);
  if (session) session->publish(ending);

  // Without a save nothing of the recording is kept, as before it was
  // written through; its files go within the stop's bound, as the save's
  // steps do (the folder may not answer).
  if (!run.options.save_transcription) {
    // A live file that holds the session's audio is kept where it is.
    saves::remove_recorded_files(
        session ? session->files_to_remove() : saves::RecordedPcm{},
        ending.live_saved ? saves::UnsavedLiveFile::kept_unless_empty : saves::UnsavedLiveFile::removed, stop);
    return;
  }
  const auto save_start = std::chrono::steady_clock::now();
  ordered_json log = build_save_log(run);
  // The log holds every final now; the run ends after the save.
  run.finalized_tokens.clear();
  saves::RecordedPcm pcm;
  if (session) {
    // Beside the live encoder the WAV is told short only where it is used.
    if (session->wav() && !ending.wav_whole && !session->live_encoder())
      common::write_stderr_line(recording::recording_incomplete_line(session->wav()->path()));
    pcm = session->for_save(ending);
  }
  saves::SaveOptions save_options = mode.save_options(run);
  save_options.stop = stop;
  save_options.whereabouts = std::make_shared<saves::SaveWhereabouts>();
  save_options.whereabouts->audio_at(session ? session->whereabouts()
                                             : std::vector<std::pair<std::string, std::string>>{});
  // A save left behind keeps what it reads from: the log, and the files
  // whose descriptors it holds.
  auto failure = std::make_shared<std::exception_ptr>();
  const auto save = common::start_background_thread(
      "save", [failure, log = std::make_shared<ordered_json>(std::move(log)), pcm, save_options,
               endpoint_detection = run.options.enable_endpoint_detection, recording = session]() mutable {
        try {
          saves::save_transcription_log(std::move(*log), endpoint_detection, pcm, save_options);
        } catch (...) {
          *failure = std::current_exception();
        }
        // Let go before the save is seen done: the run's files end with the run.
        log.reset();
        recording.reset();
      });
  const SaveWait waited = wait_save_within_the_bound(run, *save);
  if (waited != SaveWait::done) {
    const std::string why = waited == SaveWait::left_behind
                          ? "the save did not finish within the stop's bound: a file or folder it writes did not "
                            "answer in time; what it had not saved by then is not saved"
                          : "the save did not finish before a further stop ended it: a file or folder it writes "
                            "had not answered; what it had not saved by then is not saved";
    for (const auto& line : save_options.whereabouts->unplaced_lines()) common::write_stderr_line(line);
    throw std::runtime_error(why);
  }
  if (*failure) std::rethrow_exception(*failure);
  const auto save_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - save_start).count();
  common::write_stderr_line("[timing] save_transcription_log_ms=" + std::to_string(save_ms));
}

}  // namespace tirsano::modes
