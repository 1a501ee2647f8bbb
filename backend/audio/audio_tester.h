#pragma once
#include <string>
#include <vector>

namespace tirsano::audio {

// The audio-test mode; `argv` is the program name then the mode's options.
void audio_tester_main(const std::vector<std::string>& argv);

}  // namespace tirsano::audio
