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

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

void set_device_wait_settings(DeviceWaitSettings value) {
  std::lock_guard lock(settings_mutex());
  settings() = std::move(value);
}

DeviceWaitSettings device_wait_settings() {
  std::lock_guard lock(settings_mutex());
  return settings();
}

SessionWaits::SessionWaits(DeviceCallQueue& queue)
    : queue_(queue), start_deadline_(common::deadline_after(DEVICE_START_SECONDS)) {}

std::chrono::steady_clock::time_point SessionWaits::stop_deadline_locked() {
  if (!stop_deadline_) stop_deadline_ = common::deadline_after(device_wait_settings().stop_seconds);
  return *stop_deadline_;
}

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
  std::chrono::steady_clock::time_point deadline;
  bool already_left;
  {
    std::lock_guard lock(mutex_);
    deadline = stop_deadline_locked();
    already_left = left_;
  }
  const DeviceWaitSettings s = device_wait_settings();
  if (already_left) {
    queue_.post(std::move(call));
    return false;
  }
  const auto outcome = queue_.run(std::move(call), deadline, s.later_stop.get(), /*skip_if_left=*/false);
  if (outcome == DeviceCallQueue::Outcome::done) return true;
  {
    std::lock_guard lock(mutex_);
    if (left_) return false;
    left_ = true;
  }
  common::write_stderr_line(outcome == DeviceCallQueue::Outcome::cancelled
                                ? "[audio] stopped while the sound server had not answered: the device is left behind"
                                : "[audio] the sound server did not answer within " + seconds_text(s.stop_seconds) +
                                      " s: the device is left behind");
  return false;
}

void SessionWaits::post_stop(std::function<void()> call) {
  {
    std::lock_guard lock(mutex_);
    (void)stop_deadline_locked();
  }
  queue_.post(std::move(call));
}

}  // namespace tirsano::audio
