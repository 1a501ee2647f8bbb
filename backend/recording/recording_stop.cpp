#include "recording/recording_stop.h"

#include <algorithm>

#include "common/output.h"

namespace tirsano::recording {

RecordingStop::RecordingStop(std::int64_t bytes_per_second)
    : bytes_per_second_(std::max<std::int64_t>(1, bytes_per_second)) {}

void RecordingStop::set_seal(Seal seal) {
  std::lock_guard lock(mutex_);
  seal_ = std::move(seal);
}

void RecordingStop::on_stop(std::function<void()> listener) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::recording) {
      listeners_.push_back(std::move(listener));
      return;
    }
  }
  listener();
}

bool RecordingStop::stop(const Line& line, bool write_gathered) {
  Seal seal;
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::recording) return false;
    state_ = State::stopping;
    seal = seal_;
    line_ = line;
    listeners.swap(listeners_);
  }
  // Before the seal: a seal that writes may be held by the disk, and what
  // comes meanwhile is not recorded.
  for (const auto& listener : listeners) {
    try {
      listener();
    } catch (...) {
    }
  }
  // Without the lock: a seal that writes may take a while, and readers
  // meanwhile must not wait for it.
  std::int64_t held = 0;
  try {
    if (seal) held = std::max<std::int64_t>(0, seal(write_gathered));
  } catch (...) {
  }
  sealed_at(held);
  return true;
}

void RecordingStop::settle() {
  Seal seal;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::stopping) return;
    seal = seal_;
  }
  std::int64_t held = 0;
  try {
    if (seal) held = std::max<std::int64_t>(0, seal(/*write_gathered=*/false));
  } catch (...) {
  }
  sealed_at(held);
}

void RecordingStop::sealed_at(std::int64_t held) {
  Line line;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::stopping) return;
    held_ = held;
    state_ = State::stopped;
    line.swap(line_);
  }
  if (line) {
    if (const std::string text = line(seconds(held)); !text.empty()) common::write_stderr_line(text);
  }
}

bool RecordingStop::stopped() const {
  std::lock_guard lock(mutex_);
  return state_ != State::recording;
}

std::optional<std::int64_t> RecordingStop::held_bytes() const {
  std::lock_guard lock(mutex_);
  if (state_ != State::stopped) return std::nullopt;
  return held_;
}

double RecordingStop::seconds(std::int64_t bytes) const {
  return static_cast<double>(std::max<std::int64_t>(0, bytes)) / static_cast<double>(bytes_per_second_);
}

}  // namespace tirsano::recording
