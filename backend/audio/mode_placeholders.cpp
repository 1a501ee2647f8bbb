// Modes not built yet end the run with a one-line diagnostic and status 1.
#include <stdexcept>

#include "audio/audio_devices.h"
#include "audio/audio_tester.h"

namespace tirsano::audio {

int audio_devices_main() { throw std::runtime_error("the list-audio-devices mode is not available in this build"); }

void audio_tester_main(const std::vector<std::string>&) {
  throw std::runtime_error("the audio-test mode is not available in this build");
}

}  // namespace tirsano::audio
