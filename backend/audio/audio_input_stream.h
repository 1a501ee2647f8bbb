#pragma once
// The blocking 16-bit input stream that AudioBackend::open returns: a
// PortAudio stream for hardware devices, a TapStream for loopback entries.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

namespace tirsano::audio {

class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  // Exactly `num_frames` whole frames of interleaved PCM; blocks until there.
  // Throws AudioOsError ("Stream is stopped" after stop_stream).
  virtual std::string read(std::size_t num_frames, bool exception_on_overflow = true) = 0;
  // As read, into `out` (room for `num_frames` frames): the capture path
  // reuses its buffers rather than taking a new string per chunk.
  virtual void read_into(char* out, std::size_t num_frames, bool exception_on_overflow = true) {
    const std::string data = read(num_frames, exception_on_overflow);
    std::memcpy(out, data.data(), data.size());
  }
  // As read_into, for a reader that must do something else when the audio
  // is late: fills `out` from frame `have` on (what an earlier call left
  // there) and gives up at `until`. Returns the frames `out` then holds
  // (`num_frames` once whole); `waiting` gets the frames the device held
  // beyond them when it returned. The stream's own wait wakes it as the
  // audio comes, where it has one; this one looks at the count every few
  // milliseconds and reads only whole.
  virtual std::size_t read_into_until(char* out, std::size_t num_frames, std::size_t have,
                                      std::chrono::steady_clock::time_point until, long& waiting,
                                      bool exception_on_overflow = true);
  // Whole frames a read could return now; never waits for audio.
  virtual long get_read_available() = 0;
  // Streams run once opened: this checks that it still does. A stopped
  // stream never starts again ("Stream is stopped").
  virtual void start_stream() = 0;
  // Safe from another thread while read blocks: that read then fails.
  virtual void stop_stream() = 0;
  // As stop_stream, but never waits for the device: a blocked read fails at
  // once and the device stops when it can.
  virtual void request_stop() { stop_stream(); }
  // Only once no thread is inside read; a second call does nothing.
  virtual void close() = 0;
  virtual bool is_active() = 0;
  virtual bool is_stopped() = 0;
};

}  // namespace tirsano::audio
