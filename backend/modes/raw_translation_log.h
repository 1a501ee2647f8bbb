#pragma once
// The translation mode's raw debug log (--debug-raw-log): a "server" record
// for every parsed provider message, as received, and a "rebased" record for
// every message that is shown, with its tokens after timing (only those that
// changed since the previous record) and the audio-clock summary.
#include <optional>
#include <ostream>

#include "common/json_output.h"
#include "modes/condensed_log.h"

namespace tirsano::modes {

using common::ordered_json;

// {"type": "server", "data": res}
ordered_json server_record(const ordered_json& res);

// {"type": "rebased", "data": ...}: the message's keys in order with
// `tokens` null (added last when missing), then `mta` (left out when
// `clock` is none), `tokens_prefix_len` and `tokens_suffix`.
ordered_json rebased_record(const ordered_json& res, const ordered_json& adj_tokens,
                            const std::optional<LogClock>& clock, const ordered_json& last_logged_tokens);

// Both append one line and never throw: a record that cannot be built or
// written is skipped. A written "rebased" record replaces
// `last_logged_tokens`.
void write_server_record(std::ostream& out, const ordered_json& res);
void write_rebased_record(std::ostream& out, const ordered_json& res, const ordered_json& adj_tokens,
                          const std::optional<LogClock>& clock, ordered_json& last_logged_tokens);

}  // namespace tirsano::modes
