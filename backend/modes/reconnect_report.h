#pragma once
// The report of why a provider connection ended, sent with the next cloud
// session request. Best effort: a failure while building it costs keys,
// never the run.
#include <string>

#include "modes/stream_run.h"

namespace tirsano::modes {

// Builds the report from the run's state as it stands now and stores it as
// `run.pending_reconnect_info`, replacing any earlier one. Never throws.
void note_reconnect(StreamRun& run, const std::string& reason, std::optional<int> close_code = std::nullopt);

}  // namespace tirsano::modes
