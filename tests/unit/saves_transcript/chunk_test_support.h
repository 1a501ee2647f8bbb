#pragma once
// Builders for session logs and a compact view of chunks for comparisons.
#include <string>
#include <vector>

#include "common/json_output.h"
#include "saves/transcript_chunks.h"

namespace saves_transcript_test {

using tirsano::saves::ordered_json;

// A final token; pass nullptr for keys that must be absent.
inline ordered_json tok(ordered_json text, ordered_json speaker, ordered_json language, ordered_json start_ms,
                        ordered_json end_ms, bool is_final = true) {
  ordered_json t = ordered_json::object();
  if (!text.is_null()) t["text"] = text;
  if (!speaker.is_null()) t["speaker"] = speaker;
  if (!language.is_null()) t["language"] = language;
  if (!start_ms.is_null()) t["start_ms"] = start_ms;
  if (!end_ms.is_null()) t["end_ms"] = end_ms;
  t["is_final"] = is_final;
  return t;
}

inline ordered_json log_of(std::vector<ordered_json> tokens) {
  ordered_json msg = ordered_json::object();
  msg["tokens"] = ordered_json(tokens);
  msg["mta"] = {{"active", false}};
  return ordered_json::array({msg});
}

inline ordered_json as_json(const std::vector<tirsano::saves::TranscriptChunk>& chunks) {
  return tirsano::saves::transcript_chunks_to_json(chunks);
}

// {"speaker":..,"language":..,"start_ms":..,"end_ms":..,"text":..}
inline ordered_json chunk(ordered_json speaker, ordered_json language, ordered_json start_ms, ordered_json end_ms,
                          std::string text) {
  ordered_json c = ordered_json::object();
  c["speaker"] = speaker;
  c["language"] = language;
  c["start_ms"] = start_ms;
  c["end_ms"] = end_ms;
  c["text"] = text;
  return c;
}

}  // namespace saves_transcript_test
