#pragma once
// The transcript file's chunks: one stretch of final tokens of one speaker in
// one language (cut at "<end>" with endpoint detection), its text normalised,
// with the start of each word while it agrees with that text.
#include <optional>
#include <string>
#include <vector>

#include "common/json_output.h"
#include "saves/word_marks.h"

namespace tirsano::saves {

using ordered_json = common::ordered_json;

inline constexpr const char* END_MARKER_TEXT = "<end>";

// `speaker`, `language`, `start_ms` and `end_ms` are the tokens' JSON values
// as received (numbers keep their kind), so the file and the peers reading it
// see exactly what the provider sent.
struct TranscriptChunk {
  ordered_json speaker;
  ordered_json language;
  ordered_json start_ms;
  ordered_json end_ms;
  std::string text;
  // Between chunk building and the word-times conversion only.
  std::vector<WordMark> word_marks;
  std::optional<std::string> word_times;
};

// The session log is the modes' own record, not validated: a log that is not
// a list, a message that is not a map, or `tokens` present but not a list
// throws std::invalid_argument. Elements of `tokens` that are not maps are
// skipped.
std::vector<TranscriptChunk> build_transcript_chunks(const ordered_json& log, bool endpoint_detection_enabled,
                                                     bool save_translated_only);

// "0:1200 6:1450".
std::string format_word_times(const std::vector<WordMark>& marks);
// Turns each chunk's word marks into its `word_times` and drops the marks.
void apply_word_times(std::vector<TranscriptChunk>& chunks);

// Keys in file order: speaker, language, start_ms, end_ms, text, then
// word_times when present. The chunks' texts are moved, not copied: a long
// session's transcript is held once.
ordered_json transcript_chunk_to_json(TranscriptChunk chunk);
ordered_json transcript_chunks_to_json(std::vector<TranscriptChunk> chunks);

}  // namespace tirsano::saves
