#include "audio/audio_errors.h"

#include <system_error>

namespace tirsano::audio {

bool is_os_error(const std::exception& e) {
  return dynamic_cast<const AudioOsError*>(&e) != nullptr || dynamic_cast<const std::system_error*>(&e) != nullptr;
}

}  // namespace tirsano::audio
