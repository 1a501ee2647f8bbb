#pragma once
#include "platform/platform.h"

namespace tirsano::audio_tap {

// The `info` subcommand: tap support, permission and the default output device.
int run_info(platform::Platform& p);

}  // namespace tirsano::audio_tap
