#pragma once
// Capture computer loopback and microphone audio into one stereo prebuffer:
// two source readers turn each device into time-stamped 20 ms mono chunks
// at the computer's rate, and a mixer pairs them by capture time into
// stereo chunks (computer left, microphone right) in the inherited store.
#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/combined_devices.h"
#include "capture/session_audio_prebuffer.h"

namespace tirsano::capture {

inline constexpr int COMPUTER_SOURCE = 0;
inline constexpr int MICROPHONE_SOURCE = 1;
inline constexpr std::array<const char*, 2> SOURCE_KEYS = {"computer", "microphone"};

struct SourceChunk {
  double captured_at = 0;  // monotonic seconds of the chunk's last sample
  std::string pcm;         // frames_per_buffer mono samples at the combined rate
};

// Mono audio of a source that is not yet a whole chunk.
struct PendingChunk {
  double captured_end = 0;
  std::string bytes;
};

class CombinedSessionAudioPrebuffer;

// Wraps one source's stream for its reader thread: waits for a chunk on the
// source's own wait, and while the chunk is late publishes the source's
// idle watermark, so the mixer can tell a silent source from a late one.
class _AvailableCaptureReader {
 public:
  _AvailableCaptureReader(CombinedSessionAudioPrebuffer& owner, int source,
                          std::shared_ptr<audio::AudioInputStream> stream, CaptureDeviceSpec spec,
                          std::shared_ptr<common::Event> stop_event, std::int64_t generation);
  // Exactly `count` frames into `out` (its room reused), and in `backlog`
  // the frames the device held beyond them; or `out` empty once the epoch
  // stopped or was replaced.
  void read(std::size_t count, long& backlog, std::string& out, bool exception_on_overflow = false);

 private:
  CombinedSessionAudioPrebuffer& owner_;
  int source_;
  std::shared_ptr<audio::AudioInputStream> stream_;
  CaptureDeviceSpec spec_;
  std::shared_ptr<common::Event> stop_event_;
  std::int64_t generation_;
};

class CombinedSessionAudioPrebuffer : public SessionAudioPrebuffer {
 public:
  CombinedSessionAudioPrebuffer(CaptureDeviceSpec system_device, CaptureDeviceSpec microphone_device,
                                std::optional<double> max_seconds = std::nullopt,
                                CaptureBackendFactory backend_factory = {});

  const CaptureDeviceSpec system_device;
  const CaptureDeviceSpec microphone_device;

  void request_capture_stop() override;
  // Also mixes what the sources still hold (partial chunks padded with
  // silence) into the store before taking the tail, unless clearing.
  std::int64_t stop_capture(bool clear_buffer = false) override;
  // Stops capture and waits, at most COMBINED_STOP_DRAIN_SECONDS, until the
  // sender has sent everything below the tail. False when the sender ended
  // or the deadline passed first.
  bool drain_for_stop(const engine::AudioCursor& cursor_ref,
                      const std::shared_ptr<common::BackgroundThread>& sender_thread);
  void _recording_frame_into(std::string_view data, common::PcmChunk& out) override;
  bool _records_chunk_as_stored() const override { return false; }

  static double monotonic_now();

 protected:
  friend class _AvailableCaptureReader;

  std::int64_t _start_capture(bool clear_buffer) override;
  void _capture_source_loop(int source, _AvailableCaptureReader& stream, const CaptureDeviceSpec& spec,
                            const std::shared_ptr<common::Event>& stop_event, std::int64_t generation);
  // The caller holds the lock.
  std::optional<std::pair<std::string, std::string>> _next_mix_pair(double now, const std::string& silence);
  bool _can_silence_source(int source, double captured_at, double now) const;
  void _mix_loop(const std::shared_ptr<common::Event>& stop_event, std::int64_t generation);
  // Stores the pair as one stereo chunk, in a buffer of the store's pool,
  // and keeps the pair's buffers for the next chunks. The caller holds the
  // lock.
  void _append_combined_frame(std::pair<std::string, std::string> pair);
  // A buffer for a source chunk, holding `bytes` when given; the caller
  // holds the lock.
  std::string _spare_pcm_locked(std::string_view bytes = {});
  void _give_back_pcm_locked(std::string pcm);
  bool _epoch_over(const common::Event& stop_event, std::int64_t generation);

  std::optional<std::array<std::string, 2>> _device_names;
  std::vector<std::shared_ptr<common::BackgroundThread>> _source_threads;
  std::array<std::deque<SourceChunk>, 2> _source_queues;
  std::array<std::optional<double>, 2> _source_silenced_until;
  std::array<std::optional<double>, 2> _source_idle_until;
  std::array<std::optional<PendingChunk>, 2> _source_pending;
  // Source chunks' buffers the mixer is done with, for the next ones.
  std::vector<std::string> _spare_pcm;
};

}  // namespace tirsano::capture
