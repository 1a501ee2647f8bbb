#pragma once
#include <string>

namespace tirsano::audio_tap::platform {

// A random (version 4) UUID in its standard text form: upper-case hex with dashes.
std::string new_uuid_string();

}  // namespace tirsano::audio_tap::platform
