// The timeline and the recording of a live run. Every captured chunk takes
// its place on the audio clock once, in capture order, when it is sent or
// when the store's bound lets it go unsent. The recording's writer takes
// every chunk as it is captured, by a cursor of its own, whatever the
// network carries; the sender and the capture thread never write.
#include <algorithm>

#include "capture/session_audio_prebuffer.h"
#include "common/output.h"
#include "common/wav_header.h"
#include "recording/recording_lines.h"

namespace tirsano::capture {

bool SessionAudioPrebuffer::_claim_for_recording_locked(const PrebufferChunk& chunk, bool sent) {
  if (chunk.seq < _recorded_next) return false;
  _recorded_next = chunk.seq + 1;
  const auto size = static_cast<std::int64_t>(chunk.data->size());
  _claimed_bytes += size;
  if (!sent) _unsent_untold_bytes += size;
  // The clock counts it at its place in the recording, sent or not, so
  // captions of later audio keep their time in the recording.
  if (_clock) {
    try {
      _clock->inc_bytes(size);
    } catch (...) {
    }
  }
  return true;
}

void SessionAudioPrebuffer::attach_recording(std::shared_ptr<common::PcmSink> sink, bool record,
                                             std::shared_ptr<engine::TimekeeperClient> tk,
                                             std::function<void()> at_end,
                                             std::shared_ptr<recording::RecordingStop> stop) {
  std::lock_guard lock(_mutex);
  _clock = std::move(tk);
  _record = record && sink;
  if (!_record || _writer || _recording_closed) return;
  _recording_stop = stop ? std::move(stop)
                         : std::make_shared<recording::RecordingStop>(common::pcm_bytes_per_second(sample_rate, channels));
  // Whatever stops the recording, lost audio is no longer told as in it.
  _recording_stop->on_stop([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->_unsent_teller.recording_stopped();
  });
  _writer_next = std::max(_writer_next, _start_cursor_locked());
  _writer = std::make_shared<recording::RecordingWriter>(std::move(sink), shared_from_this(), std::move(at_end));
}

void SessionAudioPrebuffer::_sent(const PrebufferChunk& chunk, engine::AudioCursor& cursor_ref) {
  std::lock_guard lock(_mutex);
  const auto size = static_cast<std::int64_t>(chunk.data->size());
  // Let go by the store while its send was under way: counted already, but
  // the provider got it after all.
  if (!_claim_for_recording_locked(chunk, true) && chunk.seq >= cursor_ref.next_seq() &&
      _unsent_untold_bytes >= size)
    _unsent_untold_bytes -= size;
  // Forward only: a late sender of an earlier connection never moves it back.
  cursor_ref.advance_to(chunk.seq + 1);
}

void SessionAudioPrebuffer::_clear_store_locked() {
  for (const auto& chunk : _frames)
    if (chunk.seq < _writer_next) _claim_for_recording_locked(chunk, false);
  _frames.clear();
  _writer_next = std::max(_writer_next, _next_seq);
  _record_condition.notify_all();
}

void SessionAudioPrebuffer::_tell_recording_stopped() {
  std::shared_ptr<recording::RecordingStop> stop;
  {
    std::lock_guard lock(_mutex);
    if (!_stop_untold) return;
    _stop_untold = false;
    stop = _recording_stop;
  }
  // Sealed where the writer left it: what the file holds, not what the
  // writer took and still holds in a write.
  if (stop)
    (void)stop->stop([kept = max_seconds](double seconds) { return recording::recording_held_line(seconds, kept); });
}

recording::RecordingSource::Taken SessionAudioPrebuffer::take_for_recording(Clock::time_point until) {
  PrebufferChunk chunk;
  {
    std::unique_lock lock(_mutex);
    while (true) {
      if (!_writing_locked()) return {nullptr, true};
      if (!_frames.empty()) {
        const std::int64_t index = _writer_next - _frames.front().seq;
        // Below the store's front: let go before it was written.
        if (index < 0) return {nullptr, true};
        if (index < static_cast<std::int64_t>(_frames.size())) {
          chunk = _frames[static_cast<std::size_t>(index)];
          ++_writer_next;
          break;
        }
      }
      if (_recording_input_ended && _writer_next >= _next_seq) return {nullptr, true};
      if (_record_condition.wait_until(lock, until) == std::cv_status::timeout) return {};
    }
  }
  // Converted off the lock: capture must not wait for it.
  return {std::make_shared<const std::string>(_recording_frame(*chunk.data)), false};
}

bool SessionAudioPrebuffer::can_hold_unwritten() {
  std::lock_guard lock(_mutex);
  // Once capture ended nothing more comes to push a chunk out.
  if (_recording_input_ended) return true;
  // The chunk after the writer's leaves once the store is full past it:
  // with a little room kept, waiting on costs nothing.
  const std::int64_t margin = std::max<std::int64_t>(1, _max_chunks / 20);
  return _next_seq - _writer_next < _max_chunks - margin;
}

void SessionAudioPrebuffer::end_recording_input() {
  std::lock_guard lock(_mutex);
  _recording_input_ended = true;
  _record_condition.notify_all();
}

RecordingLeft SessionAudioPrebuffer::record_what_is_left(std::chrono::steady_clock::time_point deadline,
                                                         const common::Event* cancel) {
  try {
    stop_capture(false);
  } catch (...) {
  }
  _tell_recording_stopped();
  RecordingLeft left;
  std::shared_ptr<recording::RecordingWriter> writer;
  {
    std::lock_guard lock(_mutex);
    for (const auto& chunk : _frames) _claim_for_recording_locked(chunk, false);
    left.never_sent_bytes = _unsent_untold_bytes;
    _unsent_untold_bytes = 0;
    left.captured_bytes = _claimed_bytes;
    if (_writing_locked()) writer = _writer;
  }
  if (writer) left.writer_done = writer->finish(deadline, cancel);
  std::lock_guard lock(_mutex);
  if (_recording_stopped) left.writer_done = false;
  return left;
}

}  // namespace tirsano::capture
