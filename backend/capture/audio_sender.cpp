// The provider audio sender: sends the store's chunks in order by the run's
// cursor and puts each it sent on the timeline (unless the store let it go
// first), so the next connection's sender goes on with the first chunk not
// yet sent successfully. It never writes the recording. Each chunk goes out
// tagged with its number, so that what the connection's TCP never delivered
// is known when it ends and goes again first on the next one.
#include <algorithm>
#include <chrono>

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

std::optional<PrebufferChunk> SessionAudioPrebuffer::_next_frame(engine::AudioCursor& cursor_ref,
                                                                 const common::Event& stop_event,
                                                                 std::optional<std::int64_t>* skipped_to) {
  // An idle sender sleeps until a chunk, an error, its stop or a line of
  // the loss teller comes due: the stop wakes it like a chunk does.
  const common::Event::Subscription stop_wakes = stop_event.subscribe([this] {
    std::lock_guard lock(_mutex);
    _store_condition.notify_all();
  });
  while (!stop_event.is_set()) {
    std::optional<PrebufferChunk> chunk;
    std::optional<std::string> error;
    std::vector<std::string> lines;
    {
      std::unique_lock lock(_mutex);
      std::int64_t cursor = cursor_ref.next_seq();
      if (!_frames.empty()) {
        const std::int64_t first_seq = _frames.front().seq;
        if (cursor < first_seq) {
          // What was skipped took its place on the clock as it left the
          // store: the clock stands at the front chunk's place. It is in the
          // recording unless the recording stopped before it.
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
          chunk = _frames[static_cast<std::size_t>(index)];
      }
      // Lines held back while the link stayed slow come due here too, once
      // it has caught up.
      lines = _unsent_teller.due();
      if (!chunk && _capture_error) error = _capture_error;
      if (!chunk && !error && lines.empty()) {
        if (stop_event.is_set()) break;
        if (const auto due = _unsent_teller.next_due())
          _store_condition.wait_until(lock, *due);
        else
          _store_condition.wait(lock);
        continue;
      }
    }
    // Written outside the lock: stderr may block, the capture thread must not.
    for (const auto& line : lines) common::write_stderr_line(line);
    if (chunk) return chunk;
    if (error) throw AudioDeviceUnavailable(*error);
  }
  return std::nullopt;
}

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
  bool sending = !resend || engine::send_resend(*ws, *resend, nullptr, *stop_event);
  // Bytes this connection's provider got so far: where on its own time a
  // skip over unsent audio falls.
  std::int64_t provider_bytes = resend && sending ? resend->bytes() : 0;
  const std::int64_t bytes_per_frame = common::pcm_bytes_per_frame(std::max(1, channels));
  if (skips) skips->sent_to(provider_bytes / bytes_per_frame);
  // Skips that together move the audio between them by at most this much
  // are one entry.
  const std::int64_t adjacent_frames = std::max(0, sample_rate) / 10;
  while (sending && !stop_event->is_set()) {
    std::optional<PrebufferChunk> chunk;
    std::optional<std::int64_t> skipped_to;
    try {
      chunk = _next_frame(cursor_ref, *stop_event, &skipped_to);
    } catch (const AudioDeviceUnavailable&) {
      _emit_audio_device_error(std::string("Audio device changed or became unavailable. Check your ") +
                               audio::AUDIO_SETTINGS_NAME + ".");
      try {
        ws->close();
      } catch (...) {
      }
      return;
    }
    if (!chunk) break;
    if (skipped_to && skips) skips->skip_to(provider_bytes / bytes_per_frame, *skipped_to, adjacent_frames);
    try {
      ws->send_binary(*chunk->data, chunk->seq);
    } catch (...) {
      break;  // the chunk stays unsent by cursor for the next connection
    }
    provider_bytes += static_cast<std::int64_t>(chunk->data->size());
    if (skips) skips->sent_to(provider_bytes / bytes_per_frame);
    _sent(*chunk, cursor_ref);
  }
  try {
    ws->send_text("");
  } catch (...) {
  }
}

}  // namespace tirsano::capture
