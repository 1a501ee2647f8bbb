#pragma once
// The system-audio recording permission and the `permission` subcommand.
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tirsano::audio_tap {

enum class AudioCapturePermission { authorized, denied, unknown };

std::string raw_value(AudioCapturePermission permission);

// The current permission, without asking the user.
AudioCapturePermission audio_capture_permission(platform::Platform& p);
// Asks the user and blocks until the answer; false without the framework.
bool request_audio_capture_permission(platform::Platform& p);

int run_permission(platform::Platform& p, const std::vector<std::string>& arguments);

}  // namespace tirsano::audio_tap
