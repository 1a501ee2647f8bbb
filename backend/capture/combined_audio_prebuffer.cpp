#include "capture/combined_audio_prebuffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "capture/pcm_conversion.h"
#include "common/output.h"
#include "common/py_text.h"

namespace tirsano::capture {
namespace {

constexpr double kPruneTolerance = 0.001;
// The mixer is woken by what lets it mix (the other source's chunk, an idle
// watermark, the stop); a chunk that cannot mix yet does not wake it, so
// with nothing queued it looks now and then, well inside the reorder window.
constexpr double kLongestMixWait = 0.1;
constexpr double kShortestMixWait = 0.001;
// Capture times are sums of doubles: 100.0 and 100.06 lie 0.06 apart to the
// user but slightly more in binary, so limits are compared with this slack.
constexpr double kTimeSlack = 1e-9;

int frames_in_20ms(int rate) {
  const double frames = std::trunc(static_cast<double>(rate) * COMBINED_FRAME_DURATION_MS / 1000.0);
  return frames >= 1 ? static_cast<int>(frames) : 1;
}

std::string capitalised(const char* key) {
  std::string s(key);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string quoted(const std::string& text) { return common::py_repr(common::ordered_json(text)); }

}  // namespace

double CombinedSessionAudioPrebuffer::monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- source reader ----

_AvailableCaptureReader::_AvailableCaptureReader(CombinedSessionAudioPrebuffer& owner, int source,
                                                 std::shared_ptr<audio::AudioInputStream> stream,
                                                 CaptureDeviceSpec spec, std::shared_ptr<common::Event> stop_event,
                                                 std::int64_t generation)
    : owner_(owner),
      source_(source),
      stream_(std::move(stream)),
      spec_(std::move(spec)),
      stop_event_(std::move(stop_event)),
      generation_(generation) {}

// The source's own wait wakes the reader as its audio comes (the tap's
// pipe, the device's paced looks). While a chunk is late the reader gives
// up now and then to publish the watermark: everything captured up to it
// has been delivered, so the mixer can tell a silent source from a late
// one.
void _AvailableCaptureReader::read(std::size_t count, long& backlog, std::string& out, bool exception_on_overflow) {
  out.resize(count * static_cast<std::size_t>(std::max(1, spec_.channels)) * 2);
  const auto patience = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
      1.5 * static_cast<double>(count) / static_cast<double>(spec_.sample_rate)));
  std::size_t have = 0;
  while (!stop_event_->is_set()) {
    long waiting = 0;
    have = stream_->read_into_until(out.data(), count, have, std::chrono::steady_clock::now() + patience, waiting,
                                    exception_on_overflow);
    if (have >= count) {
      backlog = std::max(0L, waiting);
      return;
    }
    const double observed = CombinedSessionAudioPrebuffer::monotonic_now();
    std::lock_guard lock(owner_._mutex);
    if (generation_ != owner_._capture_generation) break;
    if (!owner_._source_pending[source_]) {
      const double held = static_cast<double>(have) + static_cast<double>(std::max(0L, waiting));
      owner_._source_idle_until[source_] = observed - held / static_cast<double>(spec_.sample_rate);
      // A watermark lets the mixer act only on the other source's chunks.
      if (!owner_._source_queues[static_cast<std::size_t>(1 - source_)].empty()) owner_._condition.notify_all();
    }
  }
  out.clear();
}

// ---- construction and start ----

CombinedSessionAudioPrebuffer::CombinedSessionAudioPrebuffer(CaptureDeviceSpec system_device_spec,
                                                             CaptureDeviceSpec microphone_device_spec,
                                                             std::optional<double> max_seconds,
                                                             CaptureBackendFactory backend_factory)
    : SessionAudioPrebuffer(-1, system_device_spec.sample_rate, COMBINED_CHANNELS, max_seconds,
                            frames_in_20ms(system_device_spec.sample_rate), std::move(backend_factory)),
      system_device(std::move(system_device_spec)),
      microphone_device(std::move(microphone_device_spec)) {}

bool CombinedSessionAudioPrebuffer::_epoch_over(const common::Event& stop_event, std::int64_t generation) {
  std::lock_guard lock(_mutex);
  return stop_event.is_set() || generation != _capture_generation;
}

std::int64_t CombinedSessionAudioPrebuffer::_start_capture(bool clear_buffer) {
  std::shared_ptr<common::Event> stop_event;
  std::int64_t generation = 0;
  std::int64_t epoch_cursor = 0;
  std::shared_ptr<EpochDevices> stale;
  std::optional<std::array<std::string, 2>> learned;
  {
    std::lock_guard lock(_mutex);
    if (_thread && !_thread->is_done()) return _start_cursor_locked();
    if (clear_buffer) _clear_store_locked();
    _capture_error.reset();
    for (auto& q : _source_queues) q.clear();
    _source_silenced_until = {};
    _source_idle_until = {};
    _source_pending = {};
    _stop_event = std::make_shared<common::Event>();
    stop_event = _stop_event;
    generation = ++_capture_generation;
    epoch_cursor = _next_seq;
    stale = std::move(_devices);
    _thread.reset();
    _source_threads.clear();
    learned = _device_names;
  }
  if (stale) stale->release();

  auto backend = _open_backend();
  const std::array<const CaptureDeviceSpec*, 2> specs = {&system_device, &microphone_device};
  std::vector<std::shared_ptr<audio::AudioInputStream>> streams;
  std::array<std::string, 2> actual;
  try {
    for (int s = 0; s < 2; ++s) {
      const CaptureDeviceSpec& spec = *specs[s];
      actual[s] = backend->get_device_info_by_index(spec.index).name;
      const std::string& expected = learned ? (*learned)[s] : spec.name;
      if (actual[s] != expected) {
        throw AudioDeviceUnavailable(capitalised(SOURCE_KEYS[s]) + " device at index " + std::to_string(spec.index) +
                                     " changed from \"" + expected + "\" to \"" + actual[s] + "\"");
      }
      audio::StreamParameters p;
      p.format = audio::paInt16;
      p.channels = spec.channels;
      p.rate = spec.sample_rate;
      p.input = true;
      p.frames_per_buffer = static_cast<unsigned long>(frames_in_20ms(spec.sample_rate));
      p.input_device_index = spec.index;
      streams.push_back(backend->open(p));
    }
  } catch (...) {
    close_quietly(streams, backend.get());
    throw;
  }

  auto devices = std::make_shared<EpochDevices>(std::move(backend), streams, 2);
  {
    std::lock_guard lock(_mutex);
    if (!_device_names) _device_names = actual;
    _devices = devices;
    auto self = std::static_pointer_cast<CombinedSessionAudioPrebuffer>(shared_from_this());
    for (int s = 0; s < 2; ++s) {
      auto reader = std::make_shared<_AvailableCaptureReader>(*this, s, streams[static_cast<std::size_t>(s)],
                                                              *specs[s], stop_event, generation);
      const CaptureDeviceSpec spec = *specs[s];
      _source_threads.push_back(common::start_background_thread(
          std::string(SOURCE_KEYS[s]) + "-capture", [self, s, reader, spec, stop_event, generation, devices] {
            struct Done {
              EpochDevices& d;
              ~Done() { d.reader_done(); }
            } done{*devices};
            self->_capture_source_loop(s, *reader, spec, stop_event, generation);
          }));
    }
    _thread = common::start_background_thread("combined-mixer", [self, stop_event, generation] {
      self->_mix_loop(stop_event, generation);
    });
  }
  common::write_stderr_line("[audio] combined prebuffer started rate=" + std::to_string(sample_rate) +
                            " channels=" + std::to_string(channels) + " computer=" + quoted(system_device.name) +
                            " microphone=" + quoted(microphone_device.name));
  return epoch_cursor;
}

// ---- source threads ----

void CombinedSessionAudioPrebuffer::_capture_source_loop(int source, _AvailableCaptureReader& stream,
                                                         const CaptureDeviceSpec& spec,
                                                         const std::shared_ptr<common::Event>& stop_event,
                                                         std::int64_t generation) {
  RateState rate_state;
  // Both reused from read to read.
  std::string data;
  std::string pending;
  const std::size_t chunk_size = static_cast<std::size_t>(frames_per_buffer) * 2;
  const auto native_frames = static_cast<std::size_t>(frames_in_20ms(spec.sample_rate));
  try {
    while (!stop_event->is_set()) {
      long backlog = 0;
      stream.read(native_frames, backlog, data, false);
      if (data.empty() || _epoch_over(*stop_event, generation)) return;
      const double completed_at = monotonic_now();
      const double captured_end = completed_at - static_cast<double>(backlog) / spec.sample_rate;
      append_pcm_as_mono(data, spec.channels, spec.sample_rate, sample_rate, rate_state, pending);

      std::lock_guard lock(_mutex);
      if (stop_event->is_set() || generation != _capture_generation) return;
      auto& queue = _source_queues[static_cast<std::size_t>(source)];
      std::size_t taken = 0;
      while (pending.size() - taken >= chunk_size) {
        std::string chunk = _spare_pcm_locked(std::string_view(pending).substr(taken, chunk_size));
        taken += chunk_size;
        const double captured_at =
            captured_end - static_cast<double>(pending.size() - taken) / (2.0 * sample_rate);
        if (queue.size() >= MAX_SOURCE_QUEUE_CHUNKS) {
          _give_back_pcm_locked(std::move(queue.front().pcm));
          queue.pop_front();
        }
        queue.push_back(SourceChunk{captured_at, std::move(chunk)});
      }
      pending.erase(0, taken);
      auto& held = _source_pending[static_cast<std::size_t>(source)];
      if (pending.empty()) {
        held.reset();
      } else {
        if (!held) held.emplace();
        held->captured_end = captured_end;
        held->bytes.assign(pending);
      }
      // News for the mixer only (the sender waits for stored chunks), and
      // only when it can mix: while the other source's chunk is still to
      // come, the mixer's own deadline covers the reorder window, and the
      // other source's chunk or idle watermark wakes it.
      const auto& other = _source_queues[static_cast<std::size_t>(1 - source)];
      if (!other.empty() || (!queue.empty() && _can_silence_source(1 - source, queue.front().captured_at, completed_at)))
        _condition.notify_all();
    }
  } catch (const std::exception& e) {
    if (stop_event->is_set()) return;
    const std::string text = e.what();
    {
      std::lock_guard lock(_mutex);
      if (stop_event->is_set() || generation != _capture_generation) return;
      _capture_error = capitalised(SOURCE_KEYS[static_cast<std::size_t>(source)]) + " capture failed: " + text;
      _condition.notify_all();
    }
    common::write_stderr_line(std::string("[audio] ") + SOURCE_KEYS[static_cast<std::size_t>(source)] +
                              " capture failed: " + text);
  }
}

// ---- mixer ----

bool CombinedSessionAudioPrebuffer::_can_silence_source(int source, double captured_at, double now) const {
  const auto& idle = _source_idle_until[static_cast<std::size_t>(source)];
  if (idle && captured_at + IDLE_SOURCE_GRACE_SECONDS <= *idle + kTimeSlack) return true;
  return now - captured_at >= SOURCE_REORDER_WINDOW_SECONDS - kTimeSlack;
}

std::optional<std::pair<std::string, std::string>> CombinedSessionAudioPrebuffer::_next_mix_pair(
    double now, const std::string& silence) {
  for (std::size_t s = 0; s < 2; ++s) {
    if (!_source_silenced_until[s]) continue;
    const double limit = *_source_silenced_until[s] + kPruneTolerance + kTimeSlack;
    auto& q = _source_queues[s];
    while (!q.empty() && q.front().captured_at <= limit) q.pop_front();
  }
  auto& cq = _source_queues[COMPUTER_SOURCE];
  auto& mq = _source_queues[MICROPHONE_SOURCE];
  auto take = [](std::deque<SourceChunk>& q) {
    std::string pcm = std::move(q.front().pcm);
    q.pop_front();
    return pcm;
  };
  if (!cq.empty() && !mq.empty()) {
    const double c = cq.front().captured_at;
    const double m = mq.front().captured_at;
    const double skew = c - m;
    if (std::abs(skew) <= MAX_SOURCE_SKEW_SECONDS + kTimeSlack) {
      std::string left = take(cq);
      return std::make_pair(std::move(left), take(mq));
    }
    if (skew < 0) {
      _source_silenced_until[MICROPHONE_SOURCE] = c;
      return std::make_pair(take(cq), _spare_pcm_locked(silence));
    }
    _source_silenced_until[COMPUTER_SOURCE] = m;
    return std::make_pair(_spare_pcm_locked(silence), take(mq));
  }
  if (!cq.empty()) {
    const double c = cq.front().captured_at;
    if (!_can_silence_source(MICROPHONE_SOURCE, c, now)) return std::nullopt;
    _source_silenced_until[MICROPHONE_SOURCE] = c;
    return std::make_pair(take(cq), _spare_pcm_locked(silence));
  }
  if (!mq.empty()) {
    const double m = mq.front().captured_at;
    if (!_can_silence_source(COMPUTER_SOURCE, m, now)) return std::nullopt;
    _source_silenced_until[COMPUTER_SOURCE] = m;
    return std::make_pair(_spare_pcm_locked(silence), take(mq));
  }
  return std::nullopt;
}

void CombinedSessionAudioPrebuffer::_append_combined_frame(std::pair<std::string, std::string> pair) {
  auto block = _pool.take();
  interleave_combined_stereo_into(pair.first, pair.second, *block);
  _give_back_pcm_locked(std::move(pair.first));
  _give_back_pcm_locked(std::move(pair.second));
  _append_locked(std::move(block));
}

std::string CombinedSessionAudioPrebuffer::_spare_pcm_locked(std::string_view bytes) {
  std::string pcm;
  if (!_spare_pcm.empty()) {
    pcm = std::move(_spare_pcm.back());
    _spare_pcm.pop_back();
  }
  pcm.assign(bytes);
  return pcm;
}

void CombinedSessionAudioPrebuffer::_give_back_pcm_locked(std::string pcm) {
  // Enough for both sources' queues at their bound and a pair in hand.
  if (_spare_pcm.size() < 2 * MAX_SOURCE_QUEUE_CHUNKS + 2) _spare_pcm.push_back(std::move(pcm));
}

void CombinedSessionAudioPrebuffer::_mix_loop(const std::shared_ptr<common::Event>& stop_event,
                                              std::int64_t generation) {
  const std::string silence(static_cast<std::size_t>(frames_per_buffer) * 2, '\0');
  while (!stop_event->is_set()) {
    std::unique_lock lock(_mutex);
    if (stop_event->is_set() || generation != _capture_generation || _capture_error) return;
    const double now = monotonic_now();
    auto pair = _next_mix_pair(now, silence);
    if (!pair) {
      double wait = kLongestMixWait;
      std::optional<double> earliest;
      for (const auto& q : _source_queues)
        if (!q.empty()) earliest = earliest ? std::min(*earliest, q.front().captured_at) : q.front().captured_at;
      if (earliest)
        wait = std::min(kLongestMixWait,
                        std::max(kShortestMixWait, *earliest + SOURCE_REORDER_WINDOW_SECONDS - now));
      _condition.wait_for(lock, std::chrono::duration<double>(wait));
      continue;
    }
    try {
      _append_combined_frame(std::move(*pair));
    } catch (const std::exception& e) {
      _capture_error = e.what();
      _wake_all_locked();
      return;
    }
    const auto taker = _chunk_taker;
    lock.unlock();
    _wake_chunk_taker(taker);
    _recording.tell_stopped();
  }
}

void CombinedSessionAudioPrebuffer::_recording_frame_into(std::string_view data, common::PcmChunk& out) {
  center_combined_stereo_for_recording_into(data, out);
}

// ---- stop and drain ----

void CombinedSessionAudioPrebuffer::request_capture_stop() { SessionAudioPrebuffer::request_capture_stop(); }

std::int64_t CombinedSessionAudioPrebuffer::stop_capture(bool clear_buffer) {
  request_capture_stop();
  std::vector<std::shared_ptr<common::BackgroundThread>> sources;
  std::shared_ptr<common::BackgroundThread> mixer;
  std::shared_ptr<EpochDevices> devices;
  {
    std::lock_guard lock(_mutex);
    sources = _source_threads;
    mixer = _thread;
    devices = _devices;
  }
  for (const auto& t : sources) join_capture_thread(t);
  join_capture_thread(mixer);
  // Closes now, or once a reader still inside a device read has left it.
  if (devices) devices->release();

  std::lock_guard lock(_mutex);
  if (!clear_buffer) {
    const std::string silence(static_cast<std::size_t>(frames_per_buffer) * 2, '\0');
    for (std::size_t s = 0; s < 2; ++s) {
      if (!_source_pending[s]) continue;
      std::string padded = _source_pending[s]->bytes;
      padded.resize(silence.size(), '\0');
      _source_queues[s].push_back(SourceChunk{_source_pending[s]->captured_end, std::move(padded)});
    }
    while (auto pair = _next_mix_pair(std::numeric_limits<double>::infinity(), silence))
      _append_combined_frame(std::move(*pair));
  }
  if (_devices == devices) _devices.reset();
  _source_threads.clear();
  _thread.reset();
  for (auto& q : _source_queues) q.clear();
  _source_pending = {};
  const std::int64_t tail = _next_seq;
  if (clear_buffer) _clear_store_locked();
  _wake_all_locked();
  return tail;
}

bool CombinedSessionAudioPrebuffer::drain_for_stop(const engine::AudioCursor& cursor_ref,
                                                   const std::shared_ptr<common::BackgroundThread>& sender_thread) {
  const std::int64_t tail = stop_capture(false);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(COMBINED_STOP_DRAIN_SECONDS);
  while (true) {
    if (cursor_ref.next_seq() >= tail) return true;
    if (!sender_thread || sender_thread->is_done()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tirsano::capture
