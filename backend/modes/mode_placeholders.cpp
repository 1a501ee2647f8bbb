// Modes not built yet end the run with a one-line diagnostic and status 1.
#include <stdexcept>

#include "modes/stream_loopback_translation.h"

namespace tirsano::modes {

void stream_loopback_translation_main(const std::vector<std::string>&) {
  throw std::runtime_error("the translate mode is not available in this build");
}

}  // namespace tirsano::modes
