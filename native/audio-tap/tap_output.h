#pragma once
// The helper's two outputs besides PCM: tagged diagnostic lines on standard
// error and one-line compact JSON answers on standard output.
#include <string>

#include "common/json_output.h"

namespace tirsano::audio_tap {

// "[audio-tap] " + message + "\n" in one write; any thread may call it.
void log(const std::string& message);

// Compact JSON with sorted keys, then a line feed in a second write.
// Integral floats print as integers (48000.0 as 48000), as the peer's JSON
// writer does. Nothing is written when the value cannot be serialised.
void print_json(const common::ordered_json& object, int fd = 1);

}  // namespace tirsano::audio_tap
