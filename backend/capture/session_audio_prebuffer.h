#pragma once
// Session-local capture buffer for live device input: one device read by
// one capture thread per capture epoch into a bounded store of numbered
// chunks, which each provider connection's sender sends by the run's cursor.
// Numbering runs on across epochs, so a live pause can close the device and
// the resume continues the same sequence.
//
// Create it with std::make_shared: its threads keep it alive.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capture_backend.h"
#include "capture/capture_prebuffer.h"
#include "capture/chunk_pool.h"
#include "common/pcm_sink.h"
#include "capture/store_recording.h"
#include "recording/recording_stop.h"
#include "common/threads.h"
#include "common/wav_header.h"
#include "net/websocket_client.h"
#include "engine/audio_resend.h"
#include "engine/audio_skips.h"
#include "engine/live_control.h"
#include "engine/timekeeper_client.h"
#include "engine/unsent_audio.h"

namespace tirsano::capture {

inline constexpr int FRAMES_PER_BUFFER = 1024;
inline constexpr int DEFAULT_MAX_PREBUFFER_SECONDS = 60;
inline constexpr const char* PREBUFFER_SECONDS_ENV = "TIRSANO_SESSION_AUDIO_PREBUFFER_SECONDS";

// The store's length in seconds: `given`, else from
// TIRSANO_SESSION_AUDIO_PREBUFFER_SECONDS (60); at least 1 s.
int prebuffer_max_seconds(std::optional<double> given = std::nullopt);

// What remains of a live run's recording at its end.
struct RecordingRemains {
  std::int64_t never_sent_bytes = 0;  // captured, never sent, not yet told
  std::int64_t captured_bytes = 0;    // the whole run's, on the timeline
  // The writer wrote every chunk captured: not abandoned, and the store
  // never let go a chunk it had not written.
  bool whole = true;
};

// A capture device that is missing, replaced at its index, ambiguous by
// name, or failed during capture. The text is the whole message.
class AudioDeviceUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One stored chunk. The bytes are never changed after the append, so the
// sender holds them without copying while the store moves on.
struct PrebufferChunk {
  std::int64_t seq = 0;
  std::shared_ptr<const common::PcmChunk> data;
};

// Runs beside the sender until the stop event is set or the connection ends.
using KeepaliveFunc =
    std::function<void(std::shared_ptr<net::WebSocketConnection>, std::shared_ptr<common::Event>)>;

class SessionAudioPrebuffer : public CapturePrebuffer, public std::enable_shared_from_this<SessionAudioPrebuffer> {
 public:
  // Touches no device and starts no thread. Without `max_seconds` the length
  // comes from TIRSANO_SESSION_AUDIO_PREBUFFER_SECONDS (60); at least 1 s.
  // Without `backend_factory` the platform audio layer opens the device.
  SessionAudioPrebuffer(int device_index, int sample_rate, int channels, std::optional<double> max_seconds = std::nullopt,
                        int frames_per_buffer = FRAMES_PER_BUFFER, CaptureBackendFactory backend_factory = {});
  ~SessionAudioPrebuffer() override;
  SessionAudioPrebuffer(const SessionAudioPrebuffer&) = delete;
  SessionAudioPrebuffer& operator=(const SessionAudioPrebuffer&) = delete;

  const int device_index;
  const int sample_rate;
  const int channels;
  const int frames_per_buffer;
  const int max_seconds;

  // The run's first capture epoch; returns its cursor (0 for a new buffer).
  std::int64_t start();
  // A fresh epoch that keeps nothing captured before it.
  std::int64_t start_new_epoch();
  // Reopens the device after a pause, keeping the unsent chunks from before
  // it (those below `consumed_cursor` are dropped); returns the new epoch's
  // first sequence number.
  std::int64_t start_resume_epoch(std::optional<std::int64_t> consumed_cursor = std::nullopt);
  // The oldest stored sequence number, or the next one when empty.
  std::int64_t start_cursor();
  // Releases the device, empties the store and ends the recording's writer.
  void stop();
  void request_capture_stop() override;
  // Stops capture, releases the device(s) and returns the exclusive tail
  // cursor at the capture boundary; keeps the store unless `clear_buffer`.
  virtual std::int64_t stop_capture(bool clear_buffer = false);
  std::int64_t capture_tail_cursor();
  bool has_capture_error() override;
  // Removes every stored chunk numbered below `cursor` that the recording's
  // writer has written.
  void discard_before(std::int64_t cursor);

  // The run's timeline and recording. A chunk takes its place on `tk`, the
  // run's audio clock, when it is sent or when the store lets it go unsent,
  // whichever comes first, in capture order. With a `sink` (none: nothing
  // is recorded), a writer of its own (recording/recording_writer) writes
  // every chunk into it as it is
  // captured, in capture order, from a cursor of its own: the store keeps
  // what it has not written until the store's bound lets it go, and then
  // the recording stops there, told once through `stop`, the run's one
  // fact of where its recording stopped. `at_end` runs on the writer once
  // it wrote the run's last chunk.
  void attach_recording(std::shared_ptr<common::PcmSink> sink, std::shared_ptr<engine::TimekeeperClient> tk,
                        std::function<void()> at_end = {},
                        std::shared_ptr<recording::RecordingStop> stop = nullptr);
  // At the run's end: stops capture, puts every chunk not yet on the
  // timeline on it, and lets the writer write to the end until `deadline`
  // (a moment after `cancel`); a writer held by the disk is abandoned.
  RecordingRemains record_what_remains(std::chrono::steady_clock::time_point deadline,
                                       const common::Event* cancel = nullptr);

  // The provider audio sender of one connection (see audio_sender.cpp).
  // `resend`: chunks an earlier connection never delivered, sent first.
  // `skips`: where this connection's audio jumps over recorded audio that
  // was never sent.
  void stream_to_ws(const std::shared_ptr<net::WebSocketConnection>& ws, engine::AudioCursor& cursor_ref,
                    const std::shared_ptr<common::Event>& stop_event, bool enable_keepalive = false,
                    const KeepaliveFunc& keepalive_func = {},
                    const std::shared_ptr<engine::AudioResend>& resend = nullptr,
                    const std::shared_ptr<engine::AudioSkips>& skips = nullptr);
  // The chunks of these numbers that the store still holds, in that order.
  std::vector<PrebufferChunk> held_chunks(const std::vector<std::int64_t>& seqs);

  // The PCM recorded for one chunk, into `out` (its room reused).
  virtual void _recording_frame_into(std::string_view data, common::PcmChunk& out);
  // Whether that is the chunk as stored: the writer then takes the chunk
  // itself, with no copy.
  virtual bool _records_chunk_as_stored() const { return true; }

  // Queries for tests and measurements.
  std::int64_t max_chunks() const { return _max_chunks; }
  std::int64_t dropped();
  engine::UnsentAudioTeller& unsent_teller() { return _unsent_teller; }
  std::vector<PrebufferChunk> stored_chunks();

 protected:
  virtual std::int64_t _start_capture(bool clear_buffer);
  // The chunk at the cursor, none while capture has not reached it. When
  // the cursor had to skip chunks the store let go (the skip is given to
  // the loss teller), `skipped_to` gets the clock's frames at the chunk
  // returned (none without a clock). The caller holds the lock.
  std::optional<PrebufferChunk> _chunk_at_cursor_locked(engine::AudioCursor& cursor_ref,
                                                       std::optional<std::int64_t>* skipped_to = nullptr);
  void _capture_loop(std::shared_ptr<audio::AudioInputStream> stream, std::shared_ptr<common::Event> stop_event,
                     std::int64_t generation);
  // Appends under the store's bound; the caller holds the lock and, once
  // it is released, wakes the chunk taker (the recording's writer takes
  // what came at its own pace).
  void _append_locked(std::shared_ptr<const common::PcmChunk> data);
  std::int64_t _start_cursor_locked() const;
  std::unique_ptr<CaptureBackend> _open_backend();

  // The one rule of the timeline: a chunk is counted on the clock by
  // whoever lets it go first, the sender after sending it or the store when
  // dropping it unsent; never twice, always in capture order. The caller
  // holds the lock. False when the chunk was counted already.
  bool _claim_for_timeline_locked(const PrebufferChunk& chunk, bool sent);
  // The sender, after sending `chunk`: claims it and moves the cursor past
  // it. Never writes.
  void _sent(const PrebufferChunk& chunk, engine::AudioCursor& cursor_ref);
  // Empties the store: what the writer wrote keeps its place on the clock,
  // what it did not is neither recorded nor counted.
  void _clear_store_locked();

  const std::int64_t _max_chunks;
  CaptureBackendFactory _backend_factory;

  // The one lock of the prebuffer, with one condition per kind of waiter:
  // `_condition` wakes the combined mixer (source queues, watermarks),
  // `_store_condition` the sender (a capture error, a stop, a line of the
  // loss teller, its connection's end; the chunks go to its connection),
  // and `_recording` has one for its writer, so none wakes for what only
  // another waits for. It comes first: the recording's stop and the loss teller's
  // counts are taken under it, never the other way round, and nothing that
  // writes or tells a line is called with it held.
  mutable std::recursive_mutex _mutex;
  std::condition_variable_any _condition;
  std::condition_variable_any _store_condition;
  // Wakes both, the recording's writer and the connection that takes the
  // chunks; the caller holds the lock.
  void _wake_all_locked() {
    _condition.notify_all();
    _store_condition.notify_all();
    _recording.wake();
    if (_chunk_taker) _chunk_taker->wake_pulling();
  }
  // The connection that takes the store's chunks on its own thread, set by
  // its sender for the sender's time; under the lock. Whoever stores a chunk
  // wakes it once the lock is released, so it does not wake only to wait
  // for the lock.
  std::shared_ptr<net::WebSocketConnection> _chunk_taker;
  static void _wake_chunk_taker(const std::shared_ptr<net::WebSocketConnection>& taker) {
    if (taker) taker->wake_pulling();
  }
  struct PulledChunks;

  std::deque<PrebufferChunk> _frames;
  // Buffers of chunks the store let go, for the next captured; under `_mutex`.
  ChunkPool _pool;
  std::int64_t _next_seq = 0;
  std::int64_t _dropped = 0;
  // Tells the chunks let go and what the provider never got, a few lines
  // for a whole stretch of loss.
  engine::UnsentAudioTeller _unsent_teller{common::pcm_bytes_per_second(sample_rate, channels)};
  std::shared_ptr<common::Event> _stop_event;
  std::optional<std::string> _capture_error;
  std::shared_ptr<EpochDevices> _devices;  // the session and stream(s) of the epoch
  std::shared_ptr<common::BackgroundThread> _thread;
  std::int64_t _capture_generation = 0;

  // The timeline, under `_mutex`: every chunk below `_timeline_next` is on
  // the clock.
  std::int64_t _timeline_next = 0;
  std::int64_t _claimed_bytes = 0;
  std::int64_t _unsent_untold_bytes = 0;  // counted, never sent, not yet told
  std::shared_ptr<engine::TimekeeperClient> _clock;
  // The recording's side of the store, under `_mutex`.
  StoreRecording _recording{*this};
  friend class StoreRecording;

 private:
  std::optional<std::string> _device_name;
};

// Waits up to 2 s for a capture thread to end; one still running after that
// is left to end on its own (it can append nothing more). Never throws.
void join_capture_thread(const std::shared_ptr<common::BackgroundThread>& thread);

// Prints {"error": "AudioDeviceError", "message": message}; never fails.
void _emit_audio_device_error(const std::string& message);

}  // namespace tirsano::capture
