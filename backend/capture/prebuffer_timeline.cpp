// The timeline of a live run, and its recording's end. Every captured
// chunk takes its place on the audio clock once, in capture order, when it
// is sent or when the store's bound lets it go unsent. The recording's
// writer takes every chunk as it is captured, by a cursor of its own
// (store_recording.h), whatever the network carries; the sender and the
// capture thread never write.
#include <algorithm>

#include "capture/session_audio_prebuffer.h"

namespace tirsano::capture {

bool SessionAudioPrebuffer::_claim_for_timeline_locked(const PrebufferChunk& chunk, bool sent) {
  if (chunk.seq < _timeline_next) return false;
  _timeline_next = chunk.seq + 1;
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

void SessionAudioPrebuffer::attach_recording(std::shared_ptr<common::PcmSink> sink,
                                             std::shared_ptr<engine::TimekeeperClient> tk,
                                             std::function<void()> at_end,
                                             std::shared_ptr<recording::RecordingStop> stop) {
  std::lock_guard lock(_mutex);
  _clock = std::move(tk);
  _recording.attach_locked(std::move(sink), std::move(at_end), std::move(stop));
}

void SessionAudioPrebuffer::_sent(const PrebufferChunk& chunk, engine::AudioCursor& cursor_ref) {
  std::lock_guard lock(_mutex);
  const auto size = static_cast<std::int64_t>(chunk.data->size());
  // Let go by the store while its send was under way: counted already, but
  // the provider got it after all.
  if (!_claim_for_timeline_locked(chunk, true) && chunk.seq >= cursor_ref.next_seq() &&
      _unsent_untold_bytes >= size)
    _unsent_untold_bytes -= size;
  // Forward only: a late sender of an earlier connection never moves it back.
  cursor_ref.advance_to(chunk.seq + 1);
}

void SessionAudioPrebuffer::_clear_store_locked() {
  for (const auto& chunk : _frames)
    if (chunk.seq < _recording.cursor_locked()) _claim_for_timeline_locked(chunk, false);
  for (auto& chunk : _frames) _pool.give_back(std::move(chunk.data));
  _frames.clear();
  _recording.skip_to_locked(_next_seq);
}

RecordingRemains SessionAudioPrebuffer::record_what_remains(std::chrono::steady_clock::time_point deadline,
                                                           const common::Event* cancel) {
  try {
    stop_capture(false);
  } catch (...) {
  }
  _recording.tell_stopped();
  RecordingRemains remains;
  std::shared_ptr<recording::RecordingWriter> writer;
  {
    std::lock_guard lock(_mutex);
    for (const auto& chunk : _frames) _claim_for_timeline_locked(chunk, false);
    remains.never_sent_bytes = _unsent_untold_bytes;
    _unsent_untold_bytes = 0;
    remains.captured_bytes = _claimed_bytes;
    writer = _recording.writer_locked();
  }
  if (writer) remains.whole = writer->finish(deadline, cancel);
  std::lock_guard lock(_mutex);
  if (_recording.bound_passed_locked()) remains.whole = false;
  return remains;
}

}  // namespace tirsano::capture
