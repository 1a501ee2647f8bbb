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

// How long a read waits for missing frames before looking again: about as
// long as they take to arrive, within these bounds (the server delivers in
// bursts, so a shorter wait mostly finds nothing new).
constexpr std::chrono::duration<double> MIN_READ_WAIT{0.005};
constexpr std::chrono::duration<double> MAX_READ_WAIT{0.05};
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
      rate_(rate > 0 ? rate : 48000.0) {}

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

// A blocked Pa_ReadStream does not return when another thread stops the
// stream, so read only what is there and wait for the rest on a condition
// that a stop wakes.
std::string PortAudioStream::read(std::size_t num_frames, bool exception_on_overflow) {
  std::string out(num_frames * static_cast<std::size_t>(bytes_per_frame_), '\0');
  std::size_t done = 0;
  long last_avail = -1;
  while (done < num_frames) {
    if (stopped_.load()) throw AudioOsError("Stream is stopped");
    const std::size_t missing = num_frames - done;
    {
      std::unique_lock lock(handle_->io, std::defer_lock);
      if (!lock_io(lock) || !handle_->stream || stopped_.load()) throw AudioOsError("Stream is stopped");
      const long avail = portaudio().Pa_GetStreamReadAvailable(handle_->stream);
      if (avail < 0) throw_pa(static_cast<PaError>(avail));
      // Each look at the device costs about as much as a read: read once
      // the rest is there, or what is there when it stopped growing (a
      // device buffer smaller than the request, or a stalled device).
      if (avail > 0 && (static_cast<std::size_t>(avail) >= missing || avail == last_avail)) {
        unsigned long take = static_cast<unsigned long>(std::min<std::size_t>(avail, missing));
        PaError err = portaudio().Pa_ReadStream(handle_->stream, out.data() + done * bytes_per_frame_, take);
        if (err == paInputOverflowed) {
          if (exception_on_overflow) throw_pa(err);
        } else if (err != paNoError) {
          throw_pa(err);
        }
        done += take;
        last_avail = -1;
        continue;
      }
      last_avail = avail;
    }
    wait_for_frames(missing - static_cast<std::size_t>(std::max(0L, last_avail)));
  }
  return out;
}

long PortAudioStream::get_read_available() {
  std::unique_lock lock(handle_->io, std::defer_lock);
  if (!lock_io(lock)) throw AudioOsError("Stream is stopped");
  if (!handle_->stream) throw AudioOsError("Stream closed");
  long avail = portaudio().Pa_GetStreamReadAvailable(handle_->stream);
  if (avail < 0) throw_pa(static_cast<PaError>(avail));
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

void PortAudioStream::wait_for_frames(std::size_t missing) {
  const std::chrono::duration<double> due(static_cast<double>(missing) / rate_);
  std::unique_lock lock(wait_mutex_);
  wait_cond_.wait_for(lock, std::clamp(due, MIN_READ_WAIT, MAX_READ_WAIT), [this] { return stopped_.load(); });
}

}  // namespace tirsano::audio
