#pragma once
// The run's shared control state and audio cursor. Several threads (the
// standard-input reader, the mode's main loop, the audio sender or file
// streamer, the waits) read and write them with no lock held across fields:
// every field is replaced as one whole value.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_prebuffer.h"
#include "common/threads.h"

namespace tirsano::engine {

// The state last announced to the shell with a pause_state line.
enum class LiveState { active, pausing, paused, resuming };
std::string_view live_state_text(LiveState state);

// Why the run is parked in a live pause.
enum class LivePauseReason { none, audio_device };
// None for LivePauseReason::none.
std::optional<std::string_view> live_pause_reason_text(LivePauseReason reason);

class LiveControlState {
 public:
  // `input_source`: "computer", "microphone", "combined" or "file".
  explicit LiveControlState(std::string input_source) : input_source(std::move(input_source)) {}
  LiveControlState(const LiveControlState&) = delete;
  LiveControlState& operator=(const LiveControlState&) = delete;

  const std::string input_source;
  bool is_file_input() const { return input_source == "file"; }
  bool is_combined_input() const { return input_source == "combined"; }

  // File playback.
  std::atomic<bool> paused{false};
  std::atomic<std::int64_t> current_ms{0};
  std::atomic<std::int64_t> total_ms{0};

  // A pending seek in milliseconds (never negative), or none.
  // The count rises only once the position is set: a sender that reads the
  // new count finds the seek pending, so nothing it read at the old
  // position goes out under the new count.
  void request_seek(std::int64_t ms) {
    std::lock_guard lock(seek_mutex_);
    seek_ms_.store(std::max<std::int64_t>(0, ms));
    seek_generation_.fetch_add(1);
  }
  // How many seeks were asked for so far, counted as each is asked: audio
  // read before the latest one is never sent again.
  std::int64_t seek_generation() const { return seek_generation_.load(); }
  std::optional<std::int64_t> pending_seek() const { return to_seek(seek_ms_.load()); }
  // Takes the pending seek and clears it in one step, so a SEEK that arrives
  // meanwhile is never lost. A seek taken is already counted.
  std::optional<std::int64_t> take_seek() {
    std::lock_guard lock(seek_mutex_);
    return to_seek(seek_ms_.exchange(kNoSeek));
  }
  void clear_seek() { seek_ms_.store(kNoSeek); }

  // Live captioning.
  std::atomic<bool> live_pause_requested{false};
  std::atomic<bool> live_resume_requested{false};
  std::atomic<bool> live_paused{false};
  std::atomic<LivePauseReason> live_pause_reason{LivePauseReason::none};
  std::atomic<LiveState> live_state{LiveState::active};

  // The running capture prebuffer; none for file input and until capture starts.
  std::shared_ptr<capture::CapturePrebuffer> audio_prebuffer() const {
    std::lock_guard lock(prebuffer_mutex_);
    return audio_prebuffer_;
  }
  void set_audio_prebuffer(std::shared_ptr<capture::CapturePrebuffer> prebuffer) {
    std::lock_guard lock(prebuffer_mutex_);
    audio_prebuffer_ = std::move(prebuffer);
  }

 private:
  static constexpr std::int64_t kNoSeek = -1;
  static std::optional<std::int64_t> to_seek(std::int64_t v) {
    return v == kNoSeek ? std::nullopt : std::optional<std::int64_t>(v);
  }
  std::atomic<std::int64_t> seek_ms_{kNoSeek};
  std::atomic<std::int64_t> seek_generation_{0};
  // Orders a seek's position and count against its take; reads need none.
  std::mutex seek_mutex_;
  mutable std::mutex prebuffer_mutex_;
  std::shared_ptr<capture::CapturePrebuffer> audio_prebuffer_;
};

// Stops the run, as "__STOP__" does: with combined input the capture is
// told to stop first, so that a blocked device read returns; then the run's
// stop event is set. A failing capture stop throws, and the event is then
// left to the caller.
void request_run_stop(common::Event& shutdown_event, LiveControlState& control);

// The sequence number of the next captured chunk to send. The mode sets it
// when capture starts; afterwards the audio sender only moves it forward, so
// a late sender of an earlier connection can never move it back.
class AudioCursor {
 public:
  explicit AudioCursor(std::int64_t next_seq = 0) : next_seq_(next_seq) {}
  AudioCursor(const AudioCursor&) = delete;
  AudioCursor& operator=(const AudioCursor&) = delete;

  std::int64_t next_seq() const { return next_seq_.load(); }
  // The mode's set at capture start.
  void reset(std::int64_t seq) { next_seq_.store(seq); }
  // Moves to `seq` when that is further on; returns the value now held.
  std::int64_t advance_to(std::int64_t seq) {
    std::int64_t cur = next_seq_.load();
    while (cur < seq && !next_seq_.compare_exchange_weak(cur, seq)) {
    }
    return std::max(cur, seq);
  }

 private:
  std::atomic<std::int64_t> next_seq_;
};

}  // namespace tirsano::engine
