// The provider audio sender: sends the store's chunks in order by the run's
// cursor, records them and feeds the audio clock, so the next connection's
// sender goes on with the first chunk not yet sent successfully. Each chunk
// goes out tagged with its number, so that what the connection's TCP never
// delivered is known when it ends and goes again first on the next one.
#include <chrono>

#include "audio/platform_audio.h"
#include "capture/session_audio_prebuffer.h"
#include "common/output.h"

namespace tirsano::capture {
namespace {

constexpr std::chrono::duration<double> kWaitStep{0.1};

}  // namespace

void _emit_audio_device_error(const std::string& message) {
  try {
    common::_emit_error("AudioDeviceError", message);
  } catch (...) {
  }
}

std::optional<PrebufferChunk> SessionAudioPrebuffer::_next_frame(engine::AudioCursor& cursor_ref,
                                                                 const common::Event& stop_event) {
  while (!stop_event.is_set()) {
    std::optional<std::string> warning;
    std::optional<PrebufferChunk> chunk;
    std::optional<std::string> error;
    {
      std::unique_lock lock(_mutex);
      std::int64_t cursor = cursor_ref.next_seq();
      if (!_frames.empty()) {
        const std::int64_t first_seq = _frames.front().seq;
        if (cursor < first_seq) {
          if (_dropped > _drop_warning_at) {
            _drop_warning_at = _dropped;
            warning = "[audio] session prebuffer dropped " + std::to_string(_dropped) +
                      " chunks before connection caught up";
          }
          cursor = cursor_ref.advance_to(first_seq);
        }
        const std::int64_t index = cursor - first_seq;
        if (cursor < _next_seq && index >= 0 && index < static_cast<std::int64_t>(_frames.size()))
          chunk = _frames[static_cast<std::size_t>(index)];
      }
      if (!chunk) {
        if (_capture_error) {
          error = _capture_error;
        } else if (!warning) {
          _store_condition.wait_for(lock, kWaitStep);
          continue;
        }
      }
    }
    // Written outside the lock: stderr may block, the capture thread must not.
    if (warning) common::write_stderr_line(*warning);
    if (chunk) return chunk;
    if (error) throw AudioDeviceUnavailable(*error);
  }
  return std::nullopt;
}

void SessionAudioPrebuffer::stream_to_ws(const std::shared_ptr<net::WebSocketConnection>& ws,
                                         engine::AudioCursor& cursor_ref, bool record_audio,
                                         common::PcmSink& audio_frames,
                                         const std::shared_ptr<common::Event>& stop_event,
                                         const std::shared_ptr<engine::TimekeeperClient>& tk, bool enable_keepalive,
                                         const KeepaliveFunc& keepalive_func,
                                         const std::shared_ptr<engine::AudioResend>& resend) {
  if (enable_keepalive && keepalive_func) {
    auto func = keepalive_func;
    common::start_background_thread("keepalive", [func, ws, stop_event] { func(ws, stop_event); });
  }
  // The chunks carry their bytes: nothing to read again.
  bool sending = !resend || engine::send_resend(*ws, *resend, nullptr, *stop_event);
  while (sending && !stop_event->is_set()) {
    std::optional<PrebufferChunk> chunk;
    try {
      chunk = _next_frame(cursor_ref, *stop_event);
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
    try {
      ws->send_binary(*chunk->data, chunk->seq);
    } catch (...) {
      break;  // the chunk stays unsent by cursor for the next connection
    }
    if (record_audio) audio_frames.append(_recording_frame(*chunk->data));
    if (tk) {
      try {
        tk->inc_bytes(static_cast<std::int64_t>(chunk->data->size()));
      } catch (...) {
      }
    }
    // Forward only: a late sender of an earlier connection never moves it back.
    cursor_ref.advance_to(chunk->seq + 1);
  }
  try {
    ws->send_text("");
  } catch (...) {
  }
}

}  // namespace tirsano::capture
