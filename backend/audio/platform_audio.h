#pragma once
// What the rest of the backend imports for audio: the platform audio layer
// and the wording of messages that point the user at the system's settings.
#include "audio/mac_audio_backend.h"

namespace tirsano::audio {

inline constexpr const char* PLATFORM_NAME = "macOS";
inline constexpr const char* AUDIO_SETTINGS_NAME = "Mac sound settings";

}  // namespace tirsano::audio
