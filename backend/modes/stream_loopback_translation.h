#pragma once
#include <string>
#include <vector>

namespace tirsano::modes {

// The translation mode; `argv` is the program name then the mode's options.
void stream_loopback_translation_main(const std::vector<std::string>& argv);

}  // namespace tirsano::modes
