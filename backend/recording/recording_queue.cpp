#include "recording/recording_queue.h"

#include "recording/recording_lines.h"

#include <algorithm>

namespace tirsano::recording {

RecordingQueue::RecordingQueue(std::int64_t bytes_per_second, int seconds_kept, std::shared_ptr<RecordingStop> stop)
    : bytes_per_second_(std::max<std::int64_t>(1, bytes_per_second)),
      seconds_kept_(std::max(1, seconds_kept)),
      limit_(static_cast<std::size_t>(bytes_per_second_) * static_cast<std::size_t>(seconds_kept_)),
      stop_(stop ? std::move(stop) : std::make_shared<RecordingStop>(bytes_per_second_)) {}

void RecordingQueue::append(std::string_view pcm) {
  {
    std::lock_guard lock(mutex_);
    offered_ += static_cast<std::int64_t>(pcm.size());
    if (ended_ || stopped_ || pcm.empty()) return;
    if (held_ + pcm.size() <= limit_) {
      chunks_.push_back(std::make_shared<const common::PcmChunk>(pcm));
      held_ += pcm.size();
      arrived_.notify_one();
      return;
    }
    // A gap in the middle would shift the rest of the recording against
    // the transcript: it ends here instead, with what the writer wrote.
    stopped_ = true;
    chunks_.clear();
    held_ = 0;
    arrived_.notify_all();
  }
  (void)stop_->stop([kept = seconds_kept_](double seconds) { return recording_held_line(seconds, kept); });
}

RecordingSource::Taken RecordingQueue::take_for_recording(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  arrived_.wait_until(lock, until, [&] { return !chunks_.empty() || ended_ || stopped_; });
  if (chunks_.empty()) return {nullptr, ended_ || stopped_};
  Taken taken{std::move(chunks_.front()), false};
  chunks_.pop_front();
  held_ -= taken.pcm->size();
  return taken;
}

bool RecordingQueue::can_hold_unwritten() {
  std::lock_guard lock(mutex_);
  // Room for a few seconds more still left: waiting on costs nothing.
  return ended_ || held_ + limit_ / 20 < limit_;
}

void RecordingQueue::end_recording_input() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  arrived_.notify_all();
}

bool RecordingQueue::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::int64_t RecordingQueue::offered_bytes() const {
  std::lock_guard lock(mutex_);
  return offered_;
}

}  // namespace tirsano::recording
