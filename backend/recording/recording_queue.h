#pragma once
// The file run's hand-off to its recording's writer: the streamer appends
// each chunk once sent and never waits; the writer takes them in order.
// Bounded like the capture store, in seconds of audio: when the writer
// falls that far behind (a disk that holds its writes), the recording stops
// there for good (the run's one fact of it, told once with what the
// recording holds), and playback goes on.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/pcm_sink.h"
#include "recording/recording_stop.h"
#include "recording/recording_writer.h"

namespace tirsano::recording {

class RecordingQueue final : public common::PcmSink, public RecordingSource {
 public:
  // Holds `seconds_kept` (at least 1) of audio of `bytes_per_second`;
  // `stop` is where the recording's stop is set and told.
  RecordingQueue(std::int64_t bytes_per_second, int seconds_kept, std::shared_ptr<RecordingStop> stop);

  void append(std::string_view pcm) override;
  Taken take_for_recording(Clock::time_point until) override;
  bool can_hold_unwritten() override;
  void end_recording_input() override;
  // Every byte appended, recorded or not.
  std::int64_t offered_bytes() const;
  // The writer fell behind the bound: the recording lacks what came after.
  bool stopped() const;

 private:
  const std::int64_t bytes_per_second_;
  const int seconds_kept_;
  const std::size_t limit_;
  const std::shared_ptr<RecordingStop> stop_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<const common::PcmChunk>> chunks_;
  std::size_t held_ = 0;
  std::int64_t offered_ = 0;
  bool ended_ = false;
  bool stopped_ = false;  // the writer fell behind the bound
};

}  // namespace tirsano::recording
