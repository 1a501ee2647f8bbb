#pragma once
// A blocking PortAudio input stream. Its reads run on the reader's thread;
// starting, stopping and closing run on the device thread (device_waits.h),
// so a sound server that stops answering holds neither the reader nor a stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "audio/audio_input_stream.h"
#include "audio/device_waits.h"
#include "audio/read_pacing.h"

// PortAudio's stream type, without its header (whose macros clash with ours).
typedef void PaStream;

namespace tirsano::audio {

// What a stream's calls share with those the device thread may still run
// after the stream object has gone.
struct PaStreamHandle {
  // Held by every call on the stream; a reader never waits for it once the
  // stream is stopped, since a stuck stop may hold it for good.
  std::timed_mutex io;
  PaStream* stream = nullptr;  // none once closed
};

// Calls on the device thread: close the stream if open (PortAudio stops it
// first). Throw PortAudio's error.
void close_pa_stream(PaStreamHandle& handle);

class PortAudioStream : public AudioInputStream {
 public:
  PortAudioStream(std::shared_ptr<PaStreamHandle> handle, std::shared_ptr<SessionWaits> waits, int bytes_per_frame,
                  double rate);
  ~PortAudioStream() override;

  std::string read(std::size_t num_frames, bool exception_on_overflow) override;
  void read_into(char* out, std::size_t num_frames, bool exception_on_overflow) override;
  std::size_t read_into_until(char* out, std::size_t num_frames, std::size_t have,
                              std::chrono::steady_clock::time_point until, long& waiting,
                              bool exception_on_overflow) override;
  long get_read_available() override;
  void start_stream() override;
  void request_stop() override;
  void stop_stream() override;
  void close() override;
  bool is_active() override;
  bool is_stopped() override;

 private:
  // Marks the stream stopped and wakes a reader waiting for frames.
  void mark_stopped();
  // False once the stream is stopped while the lock is held elsewhere.
  bool lock_io(std::unique_lock<std::timed_mutex>& lock);
  // Waits `wait`, or less when the stream stops.
  void wait_for_frames(std::chrono::duration<double> wait);

  const std::shared_ptr<PaStreamHandle> handle_;
  const std::shared_ptr<SessionWaits> waits_;
  const int bytes_per_frame_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> closed_{false};
  ReadPacing pacing_;  // the reader's own
  // Someone asked for the count: a read looks at once.
  std::atomic<bool> count_asked_{false};
  std::mutex wait_mutex_;
  std::condition_variable wait_cond_;
};

}  // namespace tirsano::audio
