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

// The longest wait between two looks at a device whose count stands still.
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

std::string PortAudioStream::read(std::size_t num_frames, bool exception_on_overflow) {
  std::string out(num_frames * static_cast<std::size_t>(bytes_per_frame_), '\0');
  read_into(out.data(), num_frames, exception_on_overflow);
  return out;
}

// A blocked Pa_ReadStream does not return when another thread stops the
// stream, so a read takes only what is there and waits for the rest on a
// condition that a stop wakes. Each look at the device goes through the
// sound server's client library and costs about as much as a read, and the
// server delivers in bursts: the reader looks a chunk's time after the last
// chunk came, a little after, so one look a chunk finds it whole. A look
// that finds part of it waits for the rest by the stream's rate; one that
// finds nothing new meets a late burst: the next comes soon, then further
// apart while the count stands still. A count that stood still for a
// chunk's time (a stalled device, or one whose buffer is smaller than the
// chunk) is read as it is.
void PortAudioStream::read_into(char* out, std::size_t num_frames, bool exception_on_overflow) {
  using Clock = std::chrono::steady_clock;
  using Wait = Clock::duration;
  const auto frames_time = [this](double frames) {
    return std::chrono::duration_cast<Wait>(std::chrono::duration<double>(std::max(0.0, frames) / rate_));
  };
  const Wait max_wait = std::chrono::duration_cast<Wait>(MAX_READ_WAIT);
  const Wait chunk_time = frames_time(static_cast<double>(num_frames));
  const Wait slack = chunk_time / 16;
  const Wait first_late_wait = chunk_time / 8;
  auto due_in = [&](std::size_t missing, long there) {
    return std::min(max_wait, frames_time(static_cast<double>(missing) - static_cast<double>(there)) + slack);
  };
  std::size_t done = 0;
  long seen = left_after_read_;  // what a look finds when nothing arrived
  Wait still{0};                 // waited while the count stood still
  Wait late_wait = first_late_wait;
  Clock::time_point look_at = count_asked_.exchange(false) ? Clock::time_point{} : next_look_;
  while (done < num_frames) {
    const auto now = Clock::now();
    if (look_at > now) wait_for_frames(look_at - now);
    if (stopped_.load()) throw AudioOsError("Stream is stopped");
    const std::size_t missing = num_frames - done;
    long avail = 0;
    {
      std::unique_lock lock(handle_->io, std::defer_lock);
      if (!lock_io(lock) || !handle_->stream || stopped_.load()) throw AudioOsError("Stream is stopped");
      avail = portaudio().Pa_GetStreamReadAvailable(handle_->stream);
      if (avail < 0) throw_pa(static_cast<PaError>(avail));
      if (static_cast<std::size_t>(avail) >= missing || (avail > 0 && avail == seen && still >= chunk_time)) {
        const auto take = static_cast<unsigned long>(std::min<std::size_t>(static_cast<std::size_t>(avail), missing));
        const PaError err = portaudio().Pa_ReadStream(handle_->stream, out + done * bytes_per_frame_, take);
        if (err == paInputOverflowed) {
          if (exception_on_overflow) throw_pa(err);
        } else if (err != paNoError) {
          throw_pa(err);
        }
        done += take;
        seen = avail - static_cast<long>(take);
        still = Wait(0);
        late_wait = first_late_wait;
        look_at = Clock::now() + due_in(num_frames - done, seen);
        continue;
      }
    }
    if (avail != seen) {
      seen = avail;
      still = Wait(0);
      late_wait = first_late_wait;
      look_at = Clock::now() + due_in(missing, avail);
    } else {
      look_at = Clock::now() + late_wait;
      still += late_wait;
      late_wait = std::min(max_wait, late_wait * 2);
    }
  }
  // The next chunk is due a chunk's time after this one came, wherever
  // the device's bursts left the count (a burst of a chunk leaves a rest).
  left_after_read_ = seen;
  next_look_ = static_cast<std::size_t>(seen) >= num_frames ? Clock::time_point{} : Clock::now() + chunk_time + slack;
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
