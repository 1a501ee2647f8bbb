#pragma once
// Where the audio tap helper program lives: an explicit path, the desktop
// application's resources, beside the backend, or the helper's build folder.
#include <functional>
#include <string>

namespace tirsano::audio {

inline constexpr const char* AUDIO_TAP_NAME = "tirsano-audio-tap";

// Hands the candidate paths to `visit` in order, forming each only when
// asked; stops as soon as `visit` returns true.
void _audio_tap_candidates(const std::function<bool(const std::string&)>& visit);

// The absolute path of the first candidate that is an executable regular
// file; AudioOsError "tirsano-audio-tap was not found" otherwise.
std::string resolve_audio_tap_path();

}  // namespace tirsano::audio
