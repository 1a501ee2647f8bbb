#pragma once
// The live caption line printed for every provider message, and the
// transcription mode's way of building it. The translation mode fills the
// same record with kind "rebase" itself.
#include <cstdint>
#include <string>

#include "common/json_output.h"
#include "engine/final_token_history.h"

namespace tirsano::engine {

using common::ordered_json;

enum class LiveDeltaKind { noop, append, rebase };

struct LiveDelta {
  LiveDeltaKind kind = LiveDeltaKind::noop;
  // The whole current live tail, in message order.
  ordered_json non_final = ordered_json::array();
  // Size of the final-token history after this message.
  std::int64_t live_final_token_total = 0;
  // kind "append": the message's final tokens, as appended to the history.
  ordered_json finalized_added = ordered_json::array();
  // kind "rebase": an integer, or null when the earliest start was not finite.
  ordered_json rebase_from_ms = nullptr;
  // kind "rebase": the message's new finals, which replace every held final
  // from `rebase_from_ms` on.
  ordered_json rebased_finals = ordered_json::array();
};

const char* live_delta_kind_name(LiveDeltaKind kind);

// The line's object, keys in wire order; "noop" carries only the first four.
ordered_json live_delta_json(const LiveDelta& delta);

// Writes the line to standard output whole and flushed. False when the write
// failed: the caller treats that like a failed provider connection.
bool print_live_delta(const LiveDelta& delta);

// Splits one message's tokens into finals (appended to `history`) and the
// live tail. A token counts as final when its `is_final` is truthy. Elements
// that are not objects are skipped, as is a `tokens` value that is not an
// array: one malformed token must not end the run.
LiveDelta process_transcription_tokens(ordered_json tokens, FinalTokenHistory& history);

// The translation mode's delta: the message's new finals replace every held
// final that starts at or after the earliest of them ("rebase"), else they
// are appended. An "<end>" token is appended like any final but never sets
// that earliest start. A `start_ms` that is not a number counts as missing: a
// new final then starts after everything, a held one before everything.
// Elements that are not objects enter neither list.
LiveDelta process_translation_tokens(const ordered_json& adj_tokens, FinalTokenHistory& history);

}  // namespace tirsano::engine
