// tirsano-audio-tap: records what the computer plays as raw 16-bit PCM on
// standard output, and reports tap support, the default output device and
// the recording permission.
#include <cstdio>

#include "capture.h"
#include "common/output.h"
#include "common/process_end.h"
#include "common/signal_state.h"
#include "common/standard_descriptors.h"
#include "info.h"
#include "permission.h"
#include "process_state.h"
#include "tap_output.h"

namespace tap = tirsano::audio_tap;

int main(int argc, char** argv) {
  // Before anything opens a descriptor: the PCM goes to descriptor 1, which
  // must never be a sound-server socket.
  const bool standard_open = tirsano::common::open_standard_descriptors();
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // A write to a closed pipe must fail, not end the process: the writer
  // thread ends capture in order when its reader is gone. The stop signals
  // must reach it, whatever the launcher blocked.
  tirsano::common::start_from_known_signal_state();
  if (!standard_open) tap::log("a standard descriptor is closed and /dev/null could not be opened");

  auto& state = tap::process_state();
  auto& platform = tap::platform::current_platform();
  state.tcc_handle = platform.load_permission_framework(tap::tcc_framework_path);
  state.arguments.assign(argv + 1, argv + argc);

  const char* usage = "usage: tirsano-audio-tap <info|permission [--request]|capture --rate N --channels 1|2>";
  int status = tap::exit_usage;
  if (state.arguments.empty()) {
    tap::log(usage);
  } else if (state.arguments[0] == "info") {
    status = tap::run_info(platform);
  } else if (state.arguments[0] == "permission") {
    status = tap::run_permission(platform, state.arguments);
  } else if (state.arguments[0] == "capture") {
    status = tap::run_capture(platform, state.arguments);
  } else {
    tap::log(usage);
  }
  tirsano::common::exit_process(status);
}
