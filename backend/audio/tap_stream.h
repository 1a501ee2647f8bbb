#pragma once
// The input stream of the loopback entries: one audio tap helper process
// whose standard output is the computer's sound as 16-bit PCM. Its
// diagnostics are forwarded to our standard error unchanged, and its end
// becomes an error text the user can be shown.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/audio_input_stream.h"
#include "common/child_process.h"
#include "common/threads.h"

namespace tirsano::audio {

inline constexpr int _EXIT_PERMISSION_DENIED = 4;
inline constexpr const char* PERMISSION_DENIED_MESSAGE =
    "Tirsano is not allowed to record computer audio. Allow it in System Settings > Privacy & Security > Screen & "
    "System Audio Recording.";

class TapStream : public AudioInputStream {
 public:
  // Starts `tirsano-audio-tap capture --rate R --channels C`. Throws
  // AudioOsError when the helper cannot be found or started, AudioValueError
  // for fewer than one channel.
  TapStream(double rate, int channels, int frames_per_buffer = 1024);
  ~TapStream() override;

  std::string read(std::size_t num_frames, bool exception_on_overflow = true) override;
  void read_into(char* out, std::size_t num_frames, bool exception_on_overflow = true) override;
  std::size_t read_into_until(char* out, std::size_t num_frames, std::size_t have,
                              std::chrono::steady_clock::time_point until, long& waiting,
                              bool exception_on_overflow = true) override;
  long get_read_available() override;
  void start_stream() override;
  void stop_stream() override;
  void close() override;
  bool is_active() override;
  bool is_stopped() override;

  // The text of the error that describes how the helper ended.
  std::string _exit_error();
  int pid() const { return _proc->pid(); }

  // Shared with the forwarding thread, which may outlive the stream.
  struct StderrChannel;

 private:
  bool helper_ended();

  int _bytes_per_frame;
  std::atomic<bool> _stopped{false};
  std::shared_ptr<StderrChannel> _stderr;
  std::unique_ptr<common::ChildProcess> _proc;
  int _fd = -1;
  int wake_fd_ = -1;  // readable once stopped: ends a blocked read at once
  // The bytes of a frame begun when a read gave up; the reader's own.
  std::string partial_;
  std::mutex io_mutex_;
  bool closed_ = false;
  std::shared_ptr<common::BackgroundThread> _stderr_thread;
};

}  // namespace tirsano::audio
