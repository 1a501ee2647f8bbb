// The recording of a live run: every captured chunk once, in capture order,
// whatever the network could carry. A chunk is recorded when it is sent or
// when the store's bound lets it go unsent; at the run's end what is left
// unsent is recorded too. Writes happen on the sender or on the recorder
// thread, never on the capture thread.
#include "capture/session_audio_prebuffer.h"
#include "common/output.h"

namespace tirsano::capture {

bool SessionAudioPrebuffer::_claim_for_recording_locked(const PrebufferChunk& chunk, bool sent) {
  if (chunk.seq < _recorded_next) return false;
  _recorded_next = chunk.seq + 1;
  const auto size = static_cast<std::int64_t>(chunk.data->size());
  if (!sent) _unsent_untold_bytes += size;
  // The clock counts it at its place in the recording, sent or not, so
  // captions of later audio keep their time in the recording.
  if (_clock) {
    try {
      _clock->inc_bytes(size);
    } catch (...) {
    }
  }
  if (_record) _to_record.push_back(chunk);
  return true;
}

void SessionAudioPrebuffer::attach_recording(std::shared_ptr<common::PcmSink> sink, bool record,
                                             std::shared_ptr<engine::TimekeeperClient> tk) {
  std::lock_guard lock(_mutex);
  _sink = std::move(sink);
  _record = record && _sink;
  _clock = std::move(tk);
  if (!_record) _to_record.clear();
  if (!_recorder && !_recording_closed) {
    auto self = shared_from_this();
    _recorder = common::start_background_thread("audio-recorder", [self] { self->_recorder_loop(); });
  }
  _record_condition.notify_all();
}

void SessionAudioPrebuffer::_sent(const PrebufferChunk& chunk, engine::AudioCursor& cursor_ref) {
  std::lock_guard order(_record_order);
  std::deque<PrebufferChunk> chunks;
  {
    std::lock_guard lock(_mutex);
    const auto size = static_cast<std::int64_t>(chunk.data->size());
    // Let go by the store while its send was under way: recorded already,
    // but the provider got it after all.
    if (!_claim_for_recording_locked(chunk, true) && chunk.seq >= cursor_ref.next_seq() &&
        _unsent_untold_bytes >= size)
      _unsent_untold_bytes -= size;
    // Forward only: a late sender of an earlier connection never moves it back.
    cursor_ref.advance_to(chunk.seq + 1);
    chunks.swap(_to_record);
  }
  _write_chunks(chunks);
}

void SessionAudioPrebuffer::_write_claimed() {
  std::lock_guard order(_record_order);
  std::deque<PrebufferChunk> chunks;
  {
    std::lock_guard lock(_mutex);
    chunks.swap(_to_record);
  }
  _write_chunks(chunks);
}

void SessionAudioPrebuffer::_write_chunks(const std::deque<PrebufferChunk>& chunks,
                                          std::optional<std::chrono::steady_clock::time_point> room_until,
                                          const common::Event* cancel) {
  if (chunks.empty()) return;
  std::shared_ptr<common::PcmSink> sink;
  {
    std::lock_guard lock(_mutex);
    sink = _sink;
  }
  if (!sink) return;
  for (const auto& chunk : chunks) {
    try {
      std::string frame = _recording_frame(*chunk.data);
      if (room_until) sink->wait_for_room(frame.size(), *room_until, cancel);
      sink->append(frame);
    } catch (...) {
    }
  }
}

void SessionAudioPrebuffer::_recorder_loop() {
  while (true) {
    {
      std::unique_lock lock(_mutex);
      _record_condition.wait(lock, [this] { return !_to_record.empty() || _recording_closed; });
      if (_to_record.empty()) return;  // closed, and nothing left
    }
    _write_claimed();
  }
}

namespace {

constexpr std::chrono::milliseconds kCancelCheck{50};

// Waits for `wait` to hold until `deadline`, checking `cancel` every 50 ms.
template <class Wait>
bool until_or_cancelled(Wait wait, std::chrono::steady_clock::time_point deadline, const common::Event* cancel) {
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    const bool last = now >= deadline;
    if (wait(last ? now : std::min(deadline, now + kCancelCheck))) return true;
    if (last || (cancel && cancel->is_set())) return false;
  }
}

}  // namespace

std::int64_t SessionAudioPrebuffer::record_what_is_left(std::chrono::steady_clock::time_point deadline,
                                                        const common::Event* cancel) {
  try {
    stop_capture(false);
  } catch (...) {
  }
  // A writer still inside a write (a slow disk) is waited for within the
  // stop's bound. Held before the rest is claimed, so that it is written
  // here, as the sink makes room, not by the recorder thread all at once.
  const bool writing = until_or_cancelled([this](auto until) { return _record_order.try_lock_until(until); },
                                          deadline, cancel);
  std::int64_t untold = 0;
  std::shared_ptr<common::BackgroundThread> recorder;
  std::deque<PrebufferChunk> chunks;
  {
    std::lock_guard lock(_mutex);
    for (const auto& chunk : _frames) _claim_for_recording_locked(chunk, false);
    untold = _unsent_untold_bytes;
    _unsent_untold_bytes = 0;
    if (writing) chunks.swap(_to_record);
    // The recorder thread ends once nothing is left.
    _recording_closed = true;
    recorder = std::move(_recorder);
    _record_condition.notify_all();
  }
  if (writing) {
    // Up to the store's bound at once: a sink that takes it as it makes
    // room (the live encoder) gets it whole within the wait.
    _write_chunks(chunks, deadline, cancel);
    _record_order.unlock();
  } else {
    common::write_stderr_line("[warn] the recording could not take the last captured audio in time");
  }
  if (recorder) {
    try {
      (void)until_or_cancelled(
          [&](auto until) {
            return recorder->join_for(std::max(std::chrono::steady_clock::duration::zero(),
                                               until - std::chrono::steady_clock::now()));
          },
          deadline, cancel);
    } catch (...) {
    }
  }
  return untold;
}

}  // namespace tirsano::capture
