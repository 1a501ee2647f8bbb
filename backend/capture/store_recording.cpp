#include "capture/store_recording.h"

#include <algorithm>
#include <mutex>

#include "capture/session_audio_prebuffer.h"
#include "common/wav_header.h"
#include "recording/recording_lines.h"

namespace tirsano::capture {

void StoreRecording::attach_locked(std::shared_ptr<common::PcmSink> sink, std::function<void()> at_end,
                                   std::shared_ptr<recording::RecordingStop> stop) {
  record_ = sink != nullptr;
  if (!record_ || writer_ || closed_) return;
  stop_ = stop ? std::move(stop)
               : std::make_shared<recording::RecordingStop>(
                     common::pcm_bytes_per_second(store_.sample_rate, store_.channels));
  // Whatever stops the recording, lost audio is no longer told as in it.
  stop_->on_stop([weak = store_.weak_from_this()] {
    if (const auto store = weak.lock()) store->_unsent_teller.recording_stopped();
  });
  next_ = std::max(next_, store_._start_cursor_locked());
  // The writer shares the store's life, whose chunks it reads.
  writer_ = std::make_shared<recording::RecordingWriter>(
      std::move(sink), std::shared_ptr<recording::RecordingSource>(store_.shared_from_this(), this), std::move(at_end));
}

bool StoreRecording::recording_locked() const {
  return record_ && !bound_passed_ && !(stop_ && stop_->stopped());
}

void StoreRecording::letting_go_locked(std::int64_t seq) {
  if (!writing_locked() || seq < next_) return;
  bound_passed_ = true;
  stop_untold_ = true;
  store_._unsent_teller.recording_stopped();
  arrived_.notify_all();
}

void StoreRecording::skip_to_locked(std::int64_t next) {
  next_ = std::max(next_, next);
  arrived_.notify_all();
}

void StoreRecording::close_locked() {
  closed_ = true;
  writer_.reset();
  arrived_.notify_all();
}

void StoreRecording::tell_stopped() {
  if (!stop_untold_.load()) return;
  std::shared_ptr<recording::RecordingStop> stop;
  {
    std::lock_guard lock(store_._mutex);
    if (!stop_untold_.exchange(false)) return;
    stop = stop_;
  }
  // Sealed where the writer left it: what the file holds, not what the
  // writer took and still holds in a write.
  if (stop)
    (void)stop->stop([kept = store_.max_seconds](double seconds) { return recording::recording_held_line(seconds, kept); });
}

recording::RecordingSource::Taken StoreRecording::take_for_recording(Clock::time_point until) {
  PrebufferChunk chunk;
  {
    std::unique_lock lock(store_._mutex);
    while (true) {
      if (!writing_locked()) return {nullptr, true};
      const auto& frames = store_._frames;
      if (!frames.empty()) {
        const std::int64_t index = next_ - frames.front().seq;
        // Below the store's front: let go before it was written.
        if (index < 0) return {nullptr, true};
        if (index < static_cast<std::int64_t>(frames.size())) {
          chunk = frames[static_cast<std::size_t>(index)];
          ++next_;
          break;
        }
      }
      if (input_ended_ && next_ >= store_._next_seq) return {nullptr, true};
      if (arrived_.wait_until(lock, until) == std::cv_status::timeout) return {};
    }
  }
  // Converted off the lock: capture must not wait for it.
  if (store_._records_chunk_as_stored()) return {std::move(chunk.data), false};
  if (!frame_ || frame_.use_count() > 1) frame_ = std::make_shared<common::PcmChunk>();
  store_._recording_frame_into(*chunk.data, *frame_);
  return {frame_, false};
}

bool StoreRecording::can_hold_unwritten() {
  std::lock_guard lock(store_._mutex);
  // Once capture ended nothing more comes to push a chunk out.
  if (input_ended_) return true;
  // The chunk after the writer's leaves once the store is full past it:
  // with a little room kept, waiting on costs nothing.
  const std::int64_t margin = std::max<std::int64_t>(1, store_._max_chunks / 20);
  return store_._next_seq - next_ < store_._max_chunks - margin;
}

void StoreRecording::end_recording_input() {
  std::lock_guard lock(store_._mutex);
  input_ended_ = true;
  arrived_.notify_all();
}

}  // namespace tirsano::capture
