// The provider audio sender: its connection's own thread takes the store's
// chunks in order by the run's cursor as capture stores them, and puts each
// it sent on the timeline (unless the store let it go first), so the next
// connection's sender goes on with the first chunk not yet sent
// successfully; the sender's thread only tells the loss teller's lines and
// waits for the end. It never writes the recording. Each chunk goes out
// tagged with its number, so that what the connection's TCP never delivered
// is known when it ends and goes again first on the next one.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "audio/platform_audio.h"
#include "capture/session_audio_prebuffer.h"
#include "common/output.h"
#include "common/wav_header.h"

namespace tirsano::capture {

void _emit_audio_device_error(const std::string& message) {
  try {
    common::_emit_error("AudioDeviceError", message);
  } catch (...) {
  }
}

std::optional<PrebufferChunk> SessionAudioPrebuffer::_chunk_at_cursor_locked(engine::AudioCursor& cursor_ref,
                                                                             std::optional<std::int64_t>* skipped_to) {
  if (_frames.empty()) return std::nullopt;
  std::int64_t cursor = cursor_ref.next_seq();
  const std::int64_t first_seq = _frames.front().seq;
  if (cursor < first_seq) {
    // What was skipped took its place on the clock as it left the store:
    // the clock stands at the front chunk's place. It is in the recording
    // unless the recording stopped before it.
    _unsent_teller.skipped(_unsent_untold_bytes, _dropped, _recording.recording_locked());
    _unsent_untold_bytes = 0;
    if (skipped_to && _clock) {
      try {
        *skipped_to = _clock->get_ms().frames_total;
      } catch (...) {
      }
    }
    cursor = cursor_ref.advance_to(first_seq);
  }
  const std::int64_t index = cursor - first_seq;
  if (cursor < _next_seq && index >= 0 && index < static_cast<std::int64_t>(_frames.size()))
    return _frames[static_cast<std::size_t>(index)];
  return std::nullopt;
}

// The store's chunks as one connection's thread takes them, by the run's
// cursor: each sent is put on the timeline (unless the store let it go
// first) and moves the cursor past it.
struct SessionAudioPrebuffer::PulledChunks final : net::BinarySource {
  PulledChunks(SessionAudioPrebuffer& store, engine::AudioCursor& cursor, const common::Event& stop,
               std::shared_ptr<engine::AudioSkips> skips, std::int64_t provider_bytes)
      : store(store), cursor(cursor), stop(stop), skips(std::move(skips)), provider_bytes(provider_bytes) {}

  std::optional<net::PulledBinary> next() override {
    std::optional<std::int64_t> skipped_to;
    {
      std::lock_guard lock(store._mutex);
      // Nothing is taken once the stop is set, as a sender between two
      // chunks would take nothing.
      if (stop.is_set()) return std::nullopt;
      const std::int64_t was_at = cursor.next_seq();
      auto chunk = store._chunk_at_cursor_locked(cursor, &skipped_to);
      if (cursor.next_seq() != was_at || (!chunk && store._capture_error)) {
        // A skip may bring the loss teller's line due; a device failure is
        // the sender's to tell once every chunk before it went.
        if (!chunk && store._capture_error) error_reached = true;
        store._store_condition.notify_all();
      }
      if (!chunk) return std::nullopt;
      held = std::move(*chunk);
    }
    if (skipped_to && skips) skips->skip_to(provider_bytes / bytes_per_frame, *skipped_to, adjacent_frames);
    return net::PulledBinary{held.data->data(), held.data->size(), held.seq};
  }

  void sent(const net::PulledBinary&) override {
    provider_bytes += static_cast<std::int64_t>(held.data->size());
    if (skips) skips->sent_to(provider_bytes / bytes_per_frame);
    store._sent(held, cursor);
    // Its buffer may go back to capture once the store lets it go.
    held.data.reset();
  }

  void ended() override {
    held.data.reset();
    std::lock_guard lock(store._mutex);
    connection_ended = true;
    store._store_condition.notify_all();
  }

  SessionAudioPrebuffer& store;
  engine::AudioCursor& cursor;
  const common::Event& stop;
  const std::shared_ptr<engine::AudioSkips> skips;
  // Bytes this connection's provider got so far: where on its own time a
  // skip over unsent audio falls.
  std::int64_t provider_bytes;
  const std::int64_t bytes_per_frame = common::pcm_bytes_per_frame(std::max(1, store.channels));
  // Skips that together move the audio between them by at most this much
  // are one entry.
  const std::int64_t adjacent_frames = std::max(0, store.sample_rate) / 10;
  PrebufferChunk held;  // the chunk under way (connection's thread)
  // Under the store's lock:
  bool error_reached = false;  // caught up with a device failure
  bool connection_ended = false;
};

void SessionAudioPrebuffer::stream_to_ws(const std::shared_ptr<net::WebSocketConnection>& ws,
                                         engine::AudioCursor& cursor_ref,
                                         const std::shared_ptr<common::Event>& stop_event, bool enable_keepalive,
                                         const KeepaliveFunc& keepalive_func,
                                         const std::shared_ptr<engine::AudioResend>& resend,
                                         const std::shared_ptr<engine::AudioSkips>& skips) {
  if (enable_keepalive && keepalive_func) {
    auto func = keepalive_func;
    common::start_background_thread("keepalive", [func, ws, stop_event] { func(ws, stop_event); });
  }
  // The chunks carry their bytes: nothing to read again.
  const bool sending = !resend || engine::send_resend(*ws, *resend, nullptr, *stop_event);
  const std::int64_t provider_bytes = resend && sending ? resend->bytes() : 0;
  if (skips) skips->sent_to(provider_bytes / common::pcm_bytes_per_frame(std::max(1, channels)));
  PulledChunks chunks(*this, cursor_ref, *stop_event, skips, provider_bytes);
  bool pulling = false;
  if (sending && !stop_event->is_set()) {
    // Capture wakes the connection from before its first look: a chunk
    // stored in between would otherwise wait for the next one.
    {
      std::lock_guard lock(_mutex);
      _chunk_taker = ws;
    }
    try {
      ws->start_pulling(chunks);
      pulling = true;
    } catch (...) {
      std::lock_guard lock(_mutex);
      _chunk_taker.reset();
    }
  }
  if (pulling) {
    // This thread only tells lines and waits for the end: a stop, the
    // connection's, or a device failure once every chunk before it went.
    const common::Event::Subscription stop_wakes = stop_event->subscribe([this] {
      std::lock_guard lock(_mutex);
      _store_condition.notify_all();
    });
    std::unique_lock lock(_mutex);
    while (true) {
      // Written outside the lock: stderr may block, capture must not.
      if (auto lines = _unsent_teller.due(); !lines.empty()) {
        lock.unlock();
        for (const auto& line : lines) common::write_stderr_line(line);
        lock.lock();
        continue;
      }
      if (stop_event->is_set() || chunks.connection_ended || chunks.error_reached) break;
      if (const auto due = _unsent_teller.next_due())
        _store_condition.wait_until(lock, *due);
      else
        _store_condition.wait(lock);
    }
    _chunk_taker.reset();
    lock.unlock();
    // The chunk under way is written, or fails with the connection; it is
    // counted only once written.
    (void)ws->stop_pulling();
    bool device_lost;
    {
      std::lock_guard relock(_mutex);
      device_lost = chunks.error_reached && !chunks.connection_ended;
    }
    if (device_lost) {
      _emit_audio_device_error(std::string("Audio device changed or became unavailable. Check your ") +
                               audio::AUDIO_SETTINGS_NAME + ".");
      try {
        ws->close();
      } catch (...) {
      }
      return;
    }
  }
  try {
    ws->send_text("");
  } catch (...) {
  }
}

}  // namespace tirsano::capture
