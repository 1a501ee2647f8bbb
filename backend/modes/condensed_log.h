#pragma once
// The transcription mode's condensed debug log (--debug-raw-log): one line
// per shown provider message, holding only the tokens that changed since the
// previous line in a short-key form, so a long run's log stays small.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>

#include "common/json_output.h"
#include "modes/token_timing.h"

namespace tirsano::modes {

using common::ordered_json;

// {"t", "s", "e", "k", "l", "f", "c"} from text, start_ms, end_ms, speaker,
// language, is_final (1 when truthy, else 0) and confidence, each only when
// the token has the key; anything that is not an object comes back as is.
ordered_json _condense_token(const ordered_json& t);

// The audio-clock summary of a debug record.
struct LogClock {
  bool active = false;
  std::optional<std::int64_t> decoder_bias_ms;
  std::optional<std::int64_t> base_ms;  // none without the clock
};

LogClock log_clock(const TokenTiming& timing);

// How many leading tokens of `current` equal those of the previous record.
std::size_t unchanged_prefix(const ordered_json& last_logged_tokens, const ordered_json& current);

// Appends `record` as one line (the standard-output JSON form). True when
// written; a failed write leaves the stream usable for the next record.
bool append_log_line(std::ostream& out, const ordered_json& record);

// Appends the record that `build` makes of a message's tokens; once written,
// `adj_tokens` become the previous record's tokens. A record that cannot be
// built or written is skipped and `last_logged_tokens` keeps its value.
void log_token_record(std::ostream& out, const std::function<ordered_json()>& build, const ordered_json& adj_tokens,
                      ordered_json& last_logged_tokens);

// The record of one message: "m", "p" (leading tokens equal to the previous
// record's), "s" (the condensed rest), then the message's other keys with
// final_audio_proc_ms / total_audio_proc_ms as "fa" / "ta".
ordered_json build_condensed_record(const ordered_json& res, const ordered_json& adj_tokens,
                                    const std::optional<LogClock>& clock,
                                    const ordered_json& last_logged_tokens);

// Appends the record as one line and replaces `last_logged_tokens`. Never
// throws: a record that cannot be built or written is skipped and
// `last_logged_tokens` keeps its value.
void write_condensed_record(std::ostream& out, const ordered_json& res, const ordered_json& adj_tokens,
                            const std::optional<LogClock>& clock, ordered_json& last_logged_tokens);

}  // namespace tirsano::modes
