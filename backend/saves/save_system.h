#pragma once
// Saving a finished streaming run: the transcript file, the audio file, the
// session's entry in the saves list and, on request, an AI title and
// summary, with one "[timing] <phase>_ms=" line per phase on standard error.
//
// Up to the transcript file and its "Processed transcription saved to "
// line, a failure (a log of the wrong shape, an app-data folder that cannot
// be made, a file that cannot be written) is thrown to the caller and
// nothing after it runs. From the saves-list entry on every step contains
// its own failures, so the call then returns normally.
#include <memory>
#include <string>

#include "common/json_output.h"
#include "saves/recorded_pcm.h"
#include "saves/save_whereabouts.h"
#include "net/io_limit.h"

namespace tirsano::saves {

using ordered_json = common::ordered_json;

struct SaveOptions {
  std::string audio_format = "aac";  // "aac" or "wav", any case
  bool save_translated_only = false;
  bool generate_ai_metadata = false;
  // A translation run with translation enabled.
  bool is_translation_session = false;
  // Bounds the waits on peers, programs and locks (the AAC encode, the AI
  // title and summary, the sign-in refresh, the saves list's lock); what is
  // written before them is not cut.
  net::StopBound stop;
  // None: nobody asks.
  std::shared_ptr<SaveWhereabouts> whereabouts;
};

// `log`: the session log (a list of {"tokens": [...], "mta": {...}}), taken
// so that it is freed once the transcript's chunks hold its texts.
// `pcm`: what the run recorded in memory; leave it empty when the live
// encoder wrote the audio (its file is then taken from
// TIRSANO_STREAMED_AUDIO_PATH).
void save_transcription_log(ordered_json log, bool endpoint_detection_enabled, const RecordedPcm& pcm = {},
                            const SaveOptions& options = {});
void process_and_save_transcription(ordered_json log, bool endpoint_detection_enabled,
                                    const RecordedPcm& pcm = {}, const SaveOptions& options = {});

}  // namespace tirsano::saves
