#pragma once
// The recording's own writer: one thread that takes a run's audio, in
// order, from where it waits (the capture store, or the file run's hand-off
// queue) and writes it into the recording's sinks (the WAV file, the live
// encoder's input). No thread on the captions' path ever writes or waits
// for a write: what this thread has not written yet waits where it came
// from, under that place's bound.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/pcm_chunk.h"
#include "common/pcm_sink.h"
#include "common/threads.h"

namespace tirsano::recording {

// Where the writer takes its chunks.
class RecordingSource {
 public:
  using Clock = std::chrono::steady_clock;
  struct Taken {
    std::shared_ptr<const common::PcmChunk> pcm;  // none: nothing came in time
    bool ended = false;                      // nothing more will come
  };
  virtual ~RecordingSource() = default;
  // The next chunk to write, waiting until `until` at the most.
  virtual Taken take_for_recording(Clock::time_point until) = 0;
  // True while what the writer has not taken can wait longer without being
  // let go: the writer may go on waiting for a sink's room.
  virtual bool can_hold_unwritten() = 0;
  // The stop: nothing more comes after what the source holds now.
  virtual void end_recording_input() = 0;
};

class RecordingWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the thread. `at_end` runs on it once everything the source gave
  // is written (the file's last sizes): never on an abandoned writer.
  RecordingWriter(std::shared_ptr<common::PcmSink> sink, std::shared_ptr<RecordingSource> source,
                  std::function<void()> at_end = {});
  // Leaves the thread, which ends at its next step.
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // The stop: writes what the source holds, waiting for a sink's room for
  // three quarters of the time left at the most, then without waiting.
  // Returns by `deadline`, or a moment after `cancel` (a later stop), with
  // the writer ended; a deadline already passed still gives the writer that
  // moment. Otherwise the writer (a write held by the disk) is abandoned,
  // writes nothing more, and this is false.
  bool finish(Clock::time_point deadline, const common::Event* cancel = nullptr);
  // Bytes the sink took without an error (what it kept is its own to say).
  std::int64_t written_bytes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tirsano::recording
