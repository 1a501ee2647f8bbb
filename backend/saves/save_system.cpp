#include "saves/save_system.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/output.h"
#include "common/paths.h"
#include "saves/ai_metadata.h"
#include "saves/appdata.h"
#include "saves/audio_alignment.h"
#include "saves/audio_export.h"
#include "saves/saves_list_entries.h"
#include "saves/transcript_chunks.h"
#include "saves/whole_file.h"

namespace tirsano::saves {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds the search for a free timestamp when other saves keep taking the
// one just found.
constexpr int TRANSCRIPT_CREATE_ATTEMPTS = 100;

void emit_timing(const char* metric, Clock::time_point started_at) {
  try {
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at).count();
    common::write_stderr_line(std::string("[timing] ") + metric + "_ms=" + std::to_string(elapsed_ms));
  } catch (...) {
  }
}

struct TranscriptFile {
  std::string timestamp;
  std::string filename;
  std::string path;
  bool unsynced = false;  // placed, but its sync did not return in time
};

TranscriptFile unused_transcript_file(const std::string& saves_dir) {
  TranscriptFile file;
  file.timestamp = get_unused_session_timestamp(saves_dir);
  file.filename = transcript_file_name(file.timestamp);
  file.path = common::join_path(saves_dir, file.filename);
  return file;
}

// Writes the transcript whole under a timestamp no other save holds: a save
// in the same second as another (this process or the desktop shell's
// neighbour) takes the next free second instead of overwriting it. A
// failure leaves no file behind.
TranscriptFile write_transcript_file(const std::string& saves_dir, const ordered_json& chunks,
                                     const net::StopBound& stop, SaveWhereabouts* whereabouts) {
  TranscriptFile file = unused_transcript_file(saves_dir);
  WholeFile whole(file.path);
  whole.bound_syncs_by(stop);
  // Written as it is made: a long transcript is not held again as text.
  common::dump_saved(chunks, [&](std::string_view piece) { whole.write(piece); });
  for (int attempt = 0; attempt < TRANSCRIPT_CREATE_ATTEMPTS; ++attempt) {
    if (attempt > 0) file = unused_transcript_file(saves_dir);
    // A folder that holds the placing holds the save: whoever gives it up
    // says where the text is.
    if (whereabouts) whereabouts->transcript_written(whole.temp_path(), file.path);
    const bool placed = whole.place_if_free(file.path);
    if (whereabouts) whereabouts->transcript_placed();
    if (!placed) continue;
    file.unsynced = whole.unsynced();
    return file;
  }
  throw std::system_error(EEXIST, std::generic_category(), "no free session timestamp in " + saves_dir);
}

void run_ai_step(const std::string& timestamp, const std::string& json_filename, const ordered_json& chunks,
                 const net::StopBound& stop) {
  try {
    auto metadata = _request_ai_saved_session_metadata(chunks, stop);
    if (!metadata || metadata->empty()) return;
    if (patch_save_ai_metadata_in_saves_list(timestamp, json_filename, *metadata, chunks, stop))
      common::write_stderr_line("[ai] Saved-session title and summary generated");
  } catch (const std::exception& e) {
    common::write_stderr_line(std::string("[warn] Skipping AI saved-session metadata: ") + e.what());
  }
}

// A translated-only save has something to save only in a translation run
// that produced translated text; otherwise the spoken transcript is saved,
// with a word on why, rather than an empty one.
std::vector<TranscriptChunk> chunks_to_save(const ordered_json& log, bool endpoint_detection_enabled,
                                            const SaveOptions& options, bool& translated_only) {
  translated_only = false;
  if (!options.save_translated_only) return build_transcript_chunks(log, endpoint_detection_enabled, false);
  if (!options.is_translation_session) {
    common::write_stderr_line(
        "[warn] Translated-only save needs translation enabled; saving the spoken transcript instead");
    return build_transcript_chunks(log, endpoint_detection_enabled, false);
  }
  std::vector<TranscriptChunk> translated = build_transcript_chunks(log, endpoint_detection_enabled, true);
  if (!translated.empty()) {
    translated_only = true;
    return translated;
  }
  std::vector<TranscriptChunk> spoken = build_transcript_chunks(log, endpoint_detection_enabled, false);
  if (!spoken.empty()) {
    common::write_stderr_line("[warn] No translated text to save; saving the spoken transcript instead");
  }
  return spoken;
}

}  // namespace

void process_and_save_transcription(ordered_json log, bool endpoint_detection_enabled, const RecordedPcm& pcm,
                                    const SaveOptions& options) {
  const auto save_total_start = Clock::now();
  auto phase_start = save_total_start;

  bool translated_only = false;
  std::vector<TranscriptChunk> chunks = chunks_to_save(log, endpoint_detection_enabled, options, translated_only);
  align_chunks_to_first_voice(chunks, log, pcm);
  log = ordered_json();  // the chunks hold the texts now
  apply_word_times(chunks);
  const ordered_json chunks_json = transcript_chunks_to_json(std::move(chunks));

  const std::string saves_dir = get_saves_dir();
  std::filesystem::create_directories(saves_dir);
  const TranscriptFile file = write_transcript_file(saves_dir, chunks_json, options.stop, options.whereabouts.get());
  common::write_stderr_line("Processed transcription saved to " + file.path);
  if (file.unsynced) say_unsynced("the transcript", file.path);

  const bool has_translations = options.is_translation_session || translated_only;
  try {
    update_saves_list(file.timestamp, file.filename, std::nullopt, has_translations, options.stop);
  } catch (...) {
  }
  emit_timing("save_transcript_json", phase_start);

  phase_start = Clock::now();
  try {
    export_session_audio(pcm, options.audio_format, saves_dir, file.timestamp, file.filename, options.stop,
                         options.whereabouts.get());
  } catch (...) {
  }
  emit_timing("save_audio", phase_start);

  phase_start = Clock::now();
  if (options.generate_ai_metadata) run_ai_step(file.timestamp, file.filename, chunks_json, options.stop);
  emit_timing("save_ai_metadata", phase_start);
  emit_timing("save_transcription_log", save_total_start);
}

void save_transcription_log(ordered_json log, bool endpoint_detection_enabled, const RecordedPcm& pcm,
                            const SaveOptions& options) {
  process_and_save_transcription(std::move(log), endpoint_detection_enabled, pcm, options);
}

}  // namespace tirsano::saves
