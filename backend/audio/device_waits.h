#pragma once
// How long a caller waits for the device library, and what cuts the wait:
// a session's starting calls (initialise, open, start, device queries) share
// one deadline of 10 s and end at a stop; each of its stopping calls (stop,
// close, terminate) waits a few seconds from when it is asked, within the
// stop's bound, and ends at a later stop. A call not done by then is left
// behind on the device thread, and the session's later calls no longer wait
// for it.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "audio/audio_errors.h"
#include "audio/device_call_queue.h"
#include "common/threads.h"

namespace tirsano::audio {

inline constexpr double DEVICE_START_SECONDS = 10.0;
inline constexpr const char* SOUND_SERVER_SILENT = "the sound server did not answer within 10 s";

// A starting call the sound server did not answer in time.
class DeviceWaitTimeout : public AudioOsError {
 public:
  DeviceWaitTimeout() : AudioOsError(SOUND_SERVER_SILENT) {}
};

// A stop (or an interrupt) came while a starting call waited. Not a device
// failure: the run ends without one.
class DeviceWaitCancelled : public std::runtime_error {
 public:
  DeviceWaitCancelled() : std::runtime_error("stopped while waiting for the sound server") {}
};

// One mode runs a process, so these hold for all its device sessions.
struct DeviceWaitSettings {
  // Ends the waits of starting calls (the run's stop, an interrupt).
  std::shared_ptr<const common::Event> stop;
  // Ends the waits of stopping calls (a stop that comes during the stop).
  std::shared_ptr<const common::Event> later_stop;
  // Each stopping call's own bound, from when it is asked.
  double stop_seconds = 2.0;
};
// Also forgets the bound of an earlier stop.
void set_device_wait_settings(DeviceWaitSettings settings);
DeviceWaitSettings device_wait_settings();
// The stop's bound: from now on no stopping call waits past `deadline`.
void bound_device_stops(std::optional<std::chrono::steady_clock::time_point> deadline);

// The waits of one device session, shared with its streams (and with the
// calls left behind, which may outlive them).
class SessionWaits {
 public:
  explicit SessionWaits(DeviceCallQueue& queue = device_call_queue());

  // Runs a starting call on the queue; throws DeviceWaitTimeout or
  // DeviceWaitCancelled when it is left (it then does not run unless it had
  // begun), or what the call threw.
  void start_call(std::function<void()> call);
  template <typename R, typename F>
  R start_value(F f) {
    auto out = std::make_shared<std::optional<R>>();
    start_call([out, f = std::move(f)] { *out = f(); });
    return std::move(**out);
  }

  // Runs a stopping call and waits for it; false (told once on standard
  // error, with what ended the wait) when it was left behind. Rethrows what
  // a finished call threw.
  bool stop_call(std::function<void()> call);
  // Queues a stopping call without waiting.
  void post_stop(std::function<void()> call);

 private:
  DeviceCallQueue& queue_;
  std::mutex mutex_;
  const std::chrono::steady_clock::time_point start_deadline_;
  bool left_ = false;
};

}  // namespace tirsano::audio
