#pragma once
// The transcript of a translation run saved with only its translated text:
// each translation joins the latest speech of its speaker, a speaker's
// consecutive speech forms one chunk, and the chunk keeps the time bounds of
// that speech. Tokens that do not fit are skipped, never reported.
#include <vector>

#include "common/json_output.h"
#include "saves/transcript_chunks.h"

namespace tirsano::saves {

inline constexpr const char* TRANSLATION_STATUS_TRANSLATION = "translation";
inline constexpr const char* NO_SPEAKER_KEY = "__none__";

// Chunks without word marks. A null log gives none; a log of another shape
// throws std::invalid_argument as the chunk walk does.
std::vector<TranscriptChunk> _build_translated_only_chunks(const ordered_json& log, bool endpoint_detection_enabled);

}  // namespace tirsano::saves
