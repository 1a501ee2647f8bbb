#include "process_state.h"

namespace tirsano::audio_tap {

ProcessState& process_state() {
  static auto* state = new ProcessState();
  return *state;
}

}  // namespace tirsano::audio_tap
