#include "recording/pcm_tee.h"

namespace tirsano::recording {

PcmTee::PcmTee(std::vector<std::shared_ptr<common::PcmSink>> sinks) : sinks_(std::move(sinks)) {}

void PcmTee::append(std::string_view pcm) {
  std::lock_guard lock(mutex_);
  if (ended_.load()) return;
  for (const auto& sink : sinks_) sink->append(pcm);
}

bool PcmTee::wait_for_room(std::size_t bytes, std::chrono::steady_clock::time_point deadline, const common::Event* cancel) {
  // Without the lock: an end() meanwhile must not wait behind it.
  for (const auto& sink : sinks_) {
    if (ended_.load()) return true;
    if (!sink->wait_for_room(bytes, deadline, cancel)) return false;
  }
  return true;
}

void PcmTee::end() { ended_.store(true); }

}  // namespace tirsano::recording
