#pragma once
// Levels of 16-bit PCM.
#include <string_view>

namespace tirsano::audio {

// Root mean square of all signed 16-bit little-endian samples (channels
// together), truncated to a whole number; 0 for no samples.
long pcm_rms(std::string_view data);

// The meter's level: min(1, rms / 8192).
double level_from_rms(long rms);

}  // namespace tirsano::audio
