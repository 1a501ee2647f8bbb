#pragma once
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tirsano::audio_tap {

// The `capture` subcommand. Returns only when capture does not go on
// (statuses 2, 4, 3, or 0 when the parent is already gone); otherwise the
// process ends from the main queue.
int run_capture(platform::Platform& p, const std::vector<std::string>& arguments);

}  // namespace tirsano::audio_tap
