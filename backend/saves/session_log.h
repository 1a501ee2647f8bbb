#pragma once
// Reading the session log that a streaming mode hands to saving: a list of
// messages, each a map with `tokens` (a list) and `mta`.
#include <functional>

#include "common/json_output.h"

namespace tirsano::saves {

using ordered_json = common::ordered_json;

// Calls `visit` with every element of every message's `tokens`, in order; a
// message without `tokens` has none. The log is the modes' own record and is
// not validated: a log that is not a list (null only when
// `null_log_is_empty` is false), a message that is not a map or `tokens`
// present but not a list throws std::invalid_argument.
void for_each_log_token(const ordered_json& log, bool null_log_is_empty,
                        const std::function<void(const ordered_json&)>& visit);

// Whether any message says the audio clock was running (`mta.active` true).
bool log_has_active_audio_clock(const ordered_json& log);

}  // namespace tirsano::saves
