#include "capture/session_audio_prebuffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/env.h"
#include "common/output.h"

namespace tirsano::capture {
namespace {

std::int64_t compute_max_chunks(int sample_rate, int frames_per_buffer, int max_seconds) {
  double chunks = static_cast<double>(sample_rate) / std::max(1, frames_per_buffer) * max_seconds;
  if (!(chunks >= 1)) return 1;
  return static_cast<std::int64_t>(chunks);
}

}  // namespace

int prebuffer_max_seconds(std::optional<double> given) {
  double value = given ? std::trunc(*given)
                       : static_cast<double>(common::_env_int(PREBUFFER_SECONDS_ENV, DEFAULT_MAX_PREBUFFER_SECONDS));
  if (!(value >= 1)) return 1;  // also NaN
  return value > 1e9 ? 1000000000 : static_cast<int>(value);
}

SessionAudioPrebuffer::SessionAudioPrebuffer(int device_index, int sample_rate, int channels,
                                             std::optional<double> max_seconds, int frames_per_buffer,
                                             CaptureBackendFactory backend_factory)
    : device_index(device_index),
      sample_rate(sample_rate),
      channels(channels),
      frames_per_buffer(frames_per_buffer),
      max_seconds(prebuffer_max_seconds(max_seconds)),
      _max_chunks(compute_max_chunks(sample_rate, frames_per_buffer, this->max_seconds)),
      _backend_factory(backend_factory ? std::move(backend_factory) : platform_capture_backend_factory()),
      _pool(static_cast<std::size_t>(std::max(1, frames_per_buffer)) * static_cast<std::size_t>(std::max(1, channels)) * 2,
            static_cast<std::size_t>(_max_chunks)),
      _stop_event(std::make_shared<common::Event>()) {}

SessionAudioPrebuffer::~SessionAudioPrebuffer() {
  // Threads hold the prebuffer, so none runs here; only release devices.
  if (_devices) _devices->release();
}

void join_capture_thread(const std::shared_ptr<common::BackgroundThread>& thread) {
  if (!thread) return;
  try {
    thread->join_for(std::chrono::duration<double>(2.0));
  } catch (...) {
  }
}

std::unique_ptr<CaptureBackend> SessionAudioPrebuffer::_open_backend() { return _backend_factory(); }

std::int64_t SessionAudioPrebuffer::start() { return _start_capture(false); }

std::int64_t SessionAudioPrebuffer::_start_cursor_locked() const {
  return _frames.empty() ? _next_seq : _frames.front().seq;
}

std::int64_t SessionAudioPrebuffer::_start_capture(bool clear_buffer) {
  std::shared_ptr<common::Event> stop_event;
  std::int64_t generation = 0;
  std::int64_t epoch_cursor = 0;
  std::shared_ptr<EpochDevices> stale;
  {
    std::lock_guard lock(_mutex);
    if (_thread && !_thread->is_done()) return _start_cursor_locked();
    if (clear_buffer) _clear_store_locked();
    _capture_error.reset();
    _stop_event = std::make_shared<common::Event>();
    stop_event = _stop_event;
    generation = ++_capture_generation;
    epoch_cursor = _next_seq;
    // An epoch that failed on its own and was never stopped: release it
    // rather than leak its device.
    stale = std::move(_devices);
    _thread.reset();
  }
  if (stale) stale->release();

  auto backend = _open_backend();
  std::shared_ptr<audio::AudioInputStream> stream;
  std::string current_name;
  try {
    audio::DeviceInfo info = backend->get_device_info_by_index(device_index);
    current_name = info.name;
    std::optional<std::string> learned;
    {
      std::lock_guard lock(_mutex);
      learned = _device_name;
    }
    if (learned && *learned != current_name) {
      throw AudioDeviceUnavailable("Audio device at index " + std::to_string(device_index) + " changed from \"" +
                                   *learned + "\" to \"" + current_name + "\"");
    }
    audio::StreamParameters p;
    p.format = audio::paInt16;
    p.channels = channels;
    p.rate = sample_rate;
    p.input = true;
    p.frames_per_buffer = static_cast<unsigned long>(frames_per_buffer);
    p.input_device_index = device_index;
    stream = backend->open(p);
  } catch (...) {
    close_quietly({}, backend.get());
    throw;
  }

  auto devices = std::make_shared<EpochDevices>(std::move(backend),
                                                std::vector<std::shared_ptr<audio::AudioInputStream>>{stream}, 1);
  {
    std::lock_guard lock(_mutex);
    if (!_device_name) _device_name = current_name;
    _devices = devices;
    auto self = shared_from_this();
    _thread = common::start_background_thread("session-capture", [self, stream, stop_event, generation, devices] {
      try {
        self->_capture_loop(stream, stop_event, generation);
      } catch (...) {
        devices->reader_done();
        throw;
      }
      devices->reader_done();
    });
  }
  common::write_stderr_line("[audio] session prebuffer started rate=" + std::to_string(sample_rate) +
                            " channels=" + std::to_string(channels) + " max_seconds=" + std::to_string(max_seconds));
  return epoch_cursor;
}

std::int64_t SessionAudioPrebuffer::start_new_epoch() {
  stop_capture(true);
  return _start_capture(true);
}

std::int64_t SessionAudioPrebuffer::start_resume_epoch(std::optional<std::int64_t> consumed_cursor) {
  stop_capture(false);
  if (consumed_cursor) discard_before(*consumed_cursor);
  std::int64_t epoch_cursor;
  {
    std::lock_guard lock(_mutex);
    epoch_cursor = _next_seq;
  }
  _start_capture(false);
  return epoch_cursor;
}

std::int64_t SessionAudioPrebuffer::start_cursor() {
  std::lock_guard lock(_mutex);
  return _start_cursor_locked();
}

void SessionAudioPrebuffer::stop() {
  stop_capture(true);
  std::lock_guard lock(_mutex);
  _recording.close_locked();
}

void SessionAudioPrebuffer::request_capture_stop() {
  std::shared_ptr<common::Event> stop_event;
  std::shared_ptr<EpochDevices> devices;
  {
    std::lock_guard lock(_mutex);
    stop_event = _stop_event;
    devices = _devices;
  }
  stop_event->set();
  {
    std::lock_guard lock(_mutex);
    _wake_all_locked();
  }
  if (devices) devices->stop_streams();
}

std::int64_t SessionAudioPrebuffer::stop_capture(bool clear_buffer) {
  request_capture_stop();
  std::shared_ptr<EpochDevices> devices;
  std::shared_ptr<common::BackgroundThread> thread;
  {
    std::lock_guard lock(_mutex);
    devices = _devices;
    thread = _thread;
  }
  join_capture_thread(thread);
  // Closes now, or as soon as a read still blocked past the join returns.
  if (devices) devices->release();
  std::lock_guard lock(_mutex);
  if (_devices == devices) _devices.reset();
  if (_thread == thread) _thread.reset();
  std::int64_t tail = _next_seq;
  if (clear_buffer) _clear_store_locked();
  _wake_all_locked();
  return tail;
}

std::int64_t SessionAudioPrebuffer::capture_tail_cursor() {
  std::lock_guard lock(_mutex);
  return _next_seq;
}

bool SessionAudioPrebuffer::has_capture_error() {
  std::lock_guard lock(_mutex);
  return _capture_error.has_value();
}

void SessionAudioPrebuffer::discard_before(std::int64_t cursor) {
  std::lock_guard lock(_mutex);
  // What the writer has not written stays for it.
  if (_recording.writing_locked()) cursor = std::min(cursor, _recording.cursor_locked());
  while (!_frames.empty() && _frames.front().seq < cursor) {
    _pool.give_back(std::move(_frames.front().data));
    _frames.pop_front();
  }
  _wake_all_locked();
}

void SessionAudioPrebuffer::_recording_frame_into(std::string_view data, common::PcmChunk& out) { out.assign(data); }

std::int64_t SessionAudioPrebuffer::dropped() {
  std::lock_guard lock(_mutex);
  return _dropped;
}

std::vector<PrebufferChunk> SessionAudioPrebuffer::held_chunks(const std::vector<std::int64_t>& seqs) {
  std::vector<PrebufferChunk> out;
  std::lock_guard lock(_mutex);
  if (_frames.empty()) return out;
  const std::int64_t first_seq = _frames.front().seq;
  for (const std::int64_t seq : seqs) {
    const std::int64_t index = seq - first_seq;
    if (index >= 0 && index < static_cast<std::int64_t>(_frames.size()))
      out.push_back(_frames[static_cast<std::size_t>(index)]);
  }
  return out;
}

std::vector<PrebufferChunk> SessionAudioPrebuffer::stored_chunks() {
  std::lock_guard lock(_mutex);
  return {_frames.begin(), _frames.end()};
}

void SessionAudioPrebuffer::_append_locked(std::shared_ptr<const common::PcmChunk> data) {
  if (static_cast<std::int64_t>(_frames.size()) >= _max_chunks) {
    // Unsent, it takes its place on the timeline as it leaves.
    _claim_for_timeline_locked(_frames.front(), false);
    _recording.letting_go_locked(_frames.front().seq);
    _pool.give_back(std::move(_frames.front().data));
    _frames.pop_front();
    ++_dropped;
  }
  _frames.push_back(PrebufferChunk{_next_seq, std::move(data)});
  ++_next_seq;
}

void SessionAudioPrebuffer::_capture_loop(std::shared_ptr<audio::AudioInputStream> stream,
                                          std::shared_ptr<common::Event> stop_event, std::int64_t generation) {
  struct WakeOnExit {
    SessionAudioPrebuffer* self;
    ~WakeOnExit() {
      std::lock_guard lock(self->_mutex);
      self->_wake_all_locked();
    }
  } wake{this};

  // Each block is read into a buffer of a chunk the store let go.
  std::shared_ptr<common::PcmChunk> block;
  {
    std::lock_guard lock(_mutex);
    block = _pool.take();
  }
  const auto frames = static_cast<std::size_t>(frames_per_buffer);
  while (!stop_event->is_set()) {
    try {
      stream->read_into(block->data(), frames, false);
    } catch (const std::exception& e) {
      if (stop_event->is_set()) return;
      {
        std::lock_guard lock(_mutex);
        _capture_error = e.what();
        _wake_all_locked();
      }
      common::write_stderr_line(std::string("[audio] capture device changed or became unavailable: ") + e.what());
      return;
    }
    std::shared_ptr<net::WebSocketConnection> taker;
    {
      std::lock_guard lock(_mutex);
      if (stop_event->is_set() || generation != _capture_generation) continue;
      _append_locked(std::move(block));
      block = _pool.take();
      taker = _chunk_taker;
    }
    _wake_chunk_taker(taker);
    _recording.tell_stopped();
  }
}

}  // namespace tirsano::capture
