#pragma once
// The capture store's recording side: the writer's source, with a cursor
// of its own into the store beside the sender's, whether the recording
// still takes the audio captured, and its end. Owned by the store, whose
// chunks it reads; a member whose name ends in `_locked` is called with the
// store's lock held, the others take it themselves.
//
// Lock order: the store's lock (SessionAudioPrebuffer::_mutex), then the
// recording's stop (recording::RecordingStop), then the loss teller's
// counts. The writer's sinks are never called with the store's lock held,
// and where the recording stopped is told without it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/pcm_sink.h"
#include "recording/recording_stop.h"
#include "recording/recording_writer.h"

namespace tirsano::capture {

class SessionAudioPrebuffer;

class StoreRecording final : public recording::RecordingSource {
 public:
  explicit StoreRecording(SessionAudioPrebuffer& store) : store_(store) {}
  StoreRecording(const StoreRecording&) = delete;
  StoreRecording& operator=(const StoreRecording&) = delete;

  // With a `sink` (none: nothing is recorded), a writer of its own writes
  // every chunk into it from the store's oldest, in capture order; `at_end`
  // runs on it once it wrote the last. `stop`: the run's one fact of where
  // its recording stopped.
  void attach_locked(std::shared_ptr<common::PcmSink> sink, std::function<void()> at_end,
                     std::shared_ptr<recording::RecordingStop> stop);
  // A writer records and the store has not let go a chunk it had not written.
  bool writing_locked() const { return writer_ && !bound_passed_ && !closed_; }
  // Audio captured now goes into the recording: the run records, and the
  // recording has not stopped, whatever stopped it.
  bool recording_locked() const;
  // The writer took every chunk below this.
  std::int64_t cursor_locked() const { return next_; }
  // Something other than a chunk stored (an error, the stop): the writer
  // looks at once. Chunks it takes in batches at its own pace, a wakeup a
  // step rather than one a chunk (the file gathers a second anyway).
  void wake() { arrived_.notify_all(); }
  // The store lets chunk `seq` go: when the writer has not written it (a
  // disk that holds its writes past the store's bound), the recording ends
  // here, for good, since a gap would shift the rest of it against the
  // transcript. Told by tell_stopped().
  void letting_go_locked(std::int64_t seq);
  // The store was emptied: the writer goes on from `next`.
  void skip_to_locked(std::int64_t next);
  // The run's end: the writer, if still at work, ends at its next step.
  void close_locked();
  // The writer while it records, for the run's end.
  std::shared_ptr<recording::RecordingWriter> writer_locked() const { return writing_locked() ? writer_ : nullptr; }
  bool bound_passed_locked() const { return bound_passed_; }

  // Tells, once, where the recording stopped when the store let go a chunk
  // the writer had not written: sealed where the file stands.
  void tell_stopped();

  // The writer's side.
  Taken take_for_recording(Clock::time_point until) override;
  bool can_hold_unwritten() override;
  void end_recording_input() override;

 private:
  SessionAudioPrebuffer& store_;
  std::int64_t next_ = 0;
  bool record_ = true;
  std::shared_ptr<recording::RecordingWriter> writer_;
  std::shared_ptr<recording::RecordingStop> stop_;
  bool bound_passed_ = false;
  // Set under the store's lock; read without it first, so capture takes
  // the lock only when there is something to tell.
  std::atomic<bool> stop_untold_{false};
  bool input_ended_ = false;  // capture ended: nothing more comes
  bool closed_ = false;
  std::condition_variable_any arrived_;
  // The writer's own: the buffer of the chunk it recorded last, reused once
  // the writer let it go.
  std::shared_ptr<common::PcmChunk> frame_;
};

}  // namespace tirsano::capture
