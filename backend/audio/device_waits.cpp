#include "audio/device_waits.h"

#include <cstdio>
#include <string>

#include "common/deadline.h"
#include "common/output.h"

namespace tirsano::audio {
namespace {

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

DeviceWaitSettings& settings() {
  static DeviceWaitSettings s;
  return s;
}

std::optional<std::chrono::steady_clock::time_point>& stop_bound() {
  static std::optional<std::chrono::steady_clock::time_point> deadline;
  return deadline;
}

// What a stopping call left behind says, after what ended its wait.
std::string left_behind_text(common::WaitEnd why, double own_seconds) {
  switch (why) {
    case common::WaitEnd::later_stop:
      // Whether the sound server would have answered is not known.
      return "[audio] the wait for the device to stop was cut short by a later stop";
    case common::WaitEnd::stop_bound:
      return "[audio] the wait for the device to stop was cut short by the stop's bound";
    case common::WaitEnd::own_timeout:
      break;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", own_seconds);
  return std::string("[audio] the sound server did not answer within ") + seconds + " s: the device is left behind";
}

}  // namespace

void set_device_wait_settings(DeviceWaitSettings value) {
  std::lock_guard lock(settings_mutex());
  settings() = std::move(value);
  stop_bound().reset();
}

DeviceWaitSettings device_wait_settings() {
  std::lock_guard lock(settings_mutex());
  return settings();
}

void bound_device_stops(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lock(settings_mutex());
  stop_bound() = deadline;
}

SessionWaits::SessionWaits(DeviceCallQueue& queue)
    : queue_(queue), start_deadline_(common::deadline_after(DEVICE_START_SECONDS)) {}

void SessionWaits::start_call(std::function<void()> call) {
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(mutex_);
    // Once the session left a call behind, its later calls queue behind it.
    deadline = left_ ? std::chrono::steady_clock::now() : start_deadline_;
  }
  const auto stop = device_wait_settings().stop;
  const auto outcome = queue_.run(std::move(call), deadline, stop.get(), /*skip_if_left=*/true);
  if (outcome == DeviceCallQueue::Outcome::done) return;
  {
    std::lock_guard lock(mutex_);
    left_ = true;
  }
  if (outcome == DeviceCallQueue::Outcome::cancelled) throw DeviceWaitCancelled();
  throw DeviceWaitTimeout();
}

bool SessionWaits::stop_call(std::function<void()> call) {
  bool already_left;
  {
    std::lock_guard lock(mutex_);
    already_left = left_;
  }
  if (already_left) {
    queue_.post(std::move(call));
    return false;
  }
  DeviceWaitSettings s;
  std::optional<std::chrono::steady_clock::time_point> stop_deadline;
  {
    std::lock_guard lock(settings_mutex());
    s = settings();
    stop_deadline = stop_bound();
  }
  // Its own bound from now (a close after a slow join gets its time too),
  // within the stop's.
  std::chrono::steady_clock::time_point deadline = common::deadline_after(s.stop_seconds);
  const bool by_stop = stop_deadline && *stop_deadline < deadline;
  if (by_stop) deadline = *stop_deadline;
  const auto outcome = queue_.run(std::move(call), deadline, s.later_stop.get(), /*skip_if_left=*/false);
  if (outcome == DeviceCallQueue::Outcome::done) return true;
  {
    std::lock_guard lock(mutex_);
    if (left_) return false;
    left_ = true;
  }
  const common::WaitEnd why = outcome == DeviceCallQueue::Outcome::cancelled ? common::WaitEnd::later_stop
                              : by_stop                                      ? common::WaitEnd::stop_bound
                                                                             : common::WaitEnd::own_timeout;
  common::write_stderr_line(left_behind_text(why, s.stop_seconds));
  return false;
}

void SessionWaits::post_stop(std::function<void()> call) { queue_.post(std::move(call)); }

}  // namespace tirsano::audio
