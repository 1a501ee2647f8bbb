#include "capture.h"

#include <csignal>
#include <thread>
#include <unistd.h>

#include "arguments.h"
#include "common/process_end.h"
#include "permission.h"
#include "process_state.h"
#include "system_audio_tap.h"
#include "tap_output.h"

namespace tirsano::audio_tap {

namespace {
// User-initiated (which keeps the system from idle sleep) and latency-critical.
constexpr std::uint64_t kActivityOptions = 0xFF00FFFFFFull;
}  // namespace

int run_capture(platform::Platform& p, const std::vector<std::string>& arguments) {
  auto options = parse_capture_options(arguments);
  if (!options) {
    log("invalid --rate or --channels");
    return exit_usage;
  }
  if (audio_capture_permission(p) == AudioCapturePermission::denied) {
    log("permission denied: allow Tirsano under System Settings > Privacy & Security > Screen & System Audio "
        "Recording");
    return exit_permission_denied;
  }
  p.begin_activity(kActivityOptions, "Capturing computer audio for live captions");

  const std::int64_t max_bytes = static_cast<std::int64_t>(options->rate) * options->channels * 2 * 5;
  auto pipe = std::make_shared<PCMPipe>(max_bytes);
  auto tap = std::make_shared<SystemAudioTap>(p, options->rate, options->channels, pipe);
  try {
    tap->start();
  } catch (const CoreAudioError& e) {
    log(e.description());
    tap->stop();
    return exit_capture_failed;
  }

  auto& queue = platform::main_queue();
  p.add_property_listener(platform::kSystemObject, property_address(platform::kDefaultOutputDevice), queue, [tap] {
    log("default output device changed; restarting capture");
    tap->stop();
    try {
      tap->start();
    } catch (const CoreAudioError& e) {
      log(e.description());
      // Tear down what the failed start built before leaving.
      tap->stop();
      common::exit_process(exit_capture_failed);
    }
  });

  pid_t parent = ::getppid();
  if (parent <= 1) {
    tap->stop();
    return 0;
  }
  auto shutdown = [tap] {
    tap->stop();
    common::exit_process(0);
  };
  platform::add_process_exit_source(parent, queue, shutdown);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) platform::add_signal_source(signo, queue, shutdown);

  std::thread([pipe, tap, &queue] {
    pipe->run_writer();
    queue.async([tap] {
      tap->stop();
      common::exit_process(0);
    });
  }).detach();

  queue.run_forever();
}

}  // namespace tirsano::audio_tap
