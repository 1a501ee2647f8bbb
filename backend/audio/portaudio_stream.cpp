#include "audio/portaudio_stream.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "audio/audio_errors.h"

// Last: its sample formats are macros that would clash with our constants.
#include "audio/portaudio_library.h"

namespace tirsano::audio {
namespace {

const PortAudioLibrary& portaudio() { return portaudio_library(); }

// How often a caller waiting for the stream's lock looks whether it stopped.
constexpr std::chrono::milliseconds LOCK_LOOK{20};

void stop_pa_stream(PaStreamHandle& h) {
  std::lock_guard lock(h.io);
  if (!h.stream || portaudio().Pa_IsStreamStopped(h.stream) != 0) return;
  const PaError err = portaudio().Pa_StopStream(h.stream);
  if (err != paNoError) throw_pa(err);
}

}  // namespace

void close_pa_stream(PaStreamHandle& h) {
  std::lock_guard lock(h.io);
  if (!h.stream) return;
  PaStream* s = std::exchange(h.stream, nullptr);
  const PaError err = portaudio().Pa_CloseStream(s);
  if (err != paNoError) throw_pa(err);
}

PortAudioStream::PortAudioStream(std::shared_ptr<PaStreamHandle> handle, std::shared_ptr<SessionWaits> waits,
                                 int bytes_per_frame, double rate)
    : handle_(std::move(handle)), waits_(std::move(waits)), bytes_per_frame_(bytes_per_frame),
      pacing_(rate) {}

PortAudioStream::~PortAudioStream() {
  try {
    close();
  } catch (...) {
  }
}

bool PortAudioStream::lock_io(std::unique_lock<std::timed_mutex>& lock) {
  while (!lock.try_lock_for(LOCK_LOOK)) {
    if (stopped_.load()) return false;
  }
  return true;
}

std::string PortAudioStream::read(std::size_t num_frames, bool exception_on_overflow) {
  std::string out(num_frames * static_cast<std::size_t>(bytes_per_frame_), '\0');
  read_into(out.data(), num_frames, exception_on_overflow);
  return out;
}

void PortAudioStream::read_into(char* out, std::size_t num_frames, bool exception_on_overflow) {
  long waiting = 0;
  (void)read_into_until(out, num_frames, 0, std::chrono::steady_clock::time_point::max(), waiting,
                        exception_on_overflow);
}

// A blocked Pa_ReadStream does not return when another thread stops the
// stream, so a read takes only what is there and waits for the rest on a
// condition that a stop wakes; the pacing decides when to look. A reader
// that gives up at `until` looks once more then, so what it says is
// waiting is fresh.
std::size_t PortAudioStream::read_into_until(char* out, std::size_t num_frames, std::size_t have,
                                             std::chrono::steady_clock::time_point until, long& waiting,
                                             bool exception_on_overflow) {
  if (have == 0) pacing_.begin(num_frames, count_asked_.exchange(false));
  std::size_t done = have;
  while (!pacing_.done()) {
    const auto look_at = std::min(pacing_.next_look(), until);
    if (const auto now = std::chrono::steady_clock::now(); look_at > now) wait_for_frames(look_at - now);
    if (stopped_.load()) throw AudioOsError("Stream is stopped");
    std::unique_lock lock(handle_->io, std::defer_lock);
    if (!lock_io(lock) || !handle_->stream || stopped_.load()) throw AudioOsError("Stream is stopped");
    const auto looked = std::chrono::steady_clock::now();
    const long avail = portaudio().Pa_GetStreamReadAvailable(handle_->stream);
    if (avail < 0) throw_pa(static_cast<PaError>(avail));
    const std::size_t take = pacing_.look(looked, avail);
    if (take > 0) {
      const PaError err = portaudio().Pa_ReadStream(handle_->stream, out + done * bytes_per_frame_, take);
      if (err == paInputOverflowed) {
        if (exception_on_overflow) throw_pa(err);
      } else if (err != paNoError) {
        throw_pa(err);
      }
      done += take;
    }
    if (!pacing_.done() && looked >= until) {
      waiting = avail - static_cast<long>(take);
      return done;
    }
  }
  waiting = pacing_.left();
  return done;
}

long PortAudioStream::get_read_available() {
  std::unique_lock lock(handle_->io, std::defer_lock);
  if (!lock_io(lock)) throw AudioOsError("Stream is stopped");
  if (!handle_->stream) throw AudioOsError("Stream closed");
  long avail = portaudio().Pa_GetStreamReadAvailable(handle_->stream);
  if (avail < 0) throw_pa(static_cast<PaError>(avail));
  count_asked_.store(true);
  return avail;
}

// The stream was started when opened. A stopped one never starts again: a
// reader took the stop for the end, and a start on the device thread could
// run after a stop asked meanwhile.
void PortAudioStream::start_stream() {
  if (closed_.load()) throw AudioOsError("Stream closed");
  if (stopped_.load()) throw AudioOsError("Stream is stopped");
}

void PortAudioStream::mark_stopped() {
  stopped_.store(true);  // first, so a reader between two looks gives up
  { std::lock_guard lock(wait_mutex_); }
  wait_cond_.notify_all();
}

void PortAudioStream::request_stop() {
  mark_stopped();
  if (closed_.load()) return;
  waits_->post_stop([h = handle_] { stop_pa_stream(*h); });
}

void PortAudioStream::stop_stream() {
  mark_stopped();
  if (closed_.load()) return;
  waits_->stop_call([h = handle_] { stop_pa_stream(*h); });
}

void PortAudioStream::close() {
  mark_stopped();
  if (closed_.exchange(true)) return;
  waits_->stop_call([h = handle_] { close_pa_stream(*h); });
}

bool PortAudioStream::is_active() {
  std::unique_lock lock(handle_->io, std::defer_lock);
  if (stopped_.load() || !lock_io(lock)) return false;
  return handle_->stream && portaudio().Pa_IsStreamActive(handle_->stream) == 1;
}

bool PortAudioStream::is_stopped() {
  std::unique_lock lock(handle_->io, std::defer_lock);
  if (stopped_.load() || !lock_io(lock)) return true;
  return !handle_->stream || portaudio().Pa_IsStreamStopped(handle_->stream) == 1;
}

void PortAudioStream::wait_for_frames(std::chrono::duration<double> wait) {
  std::unique_lock lock(wait_mutex_);
  wait_cond_.wait_for(lock, wait, [this] { return stopped_.load(); });
}

}  // namespace tirsano::audio
