#pragma once
// Carries converted audio from the IO queue, which must never wait on the
// reader, to the one writer of standard output. At most `max_bytes` wait;
// beyond that the oldest bytes go and the writer says how many.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tirsano::audio_tap {

class PCMPipe {
 public:
  explicit PCMPipe(std::int64_t max_bytes, int fd = 1);

  // Copies `count` bytes in; waits for nothing but the lock.
  void append(const void* bytes, std::size_t count);
  // The writer thread's body: returns only when a write fails.
  void run_writer();

  std::int64_t max_bytes() const { return max_bytes_; }

 private:
  // Bytes before `head_` are already dropped; they are cut off in bulk, so a
  // reader that stays behind does not cost a shift of the buffer per append.
  std::vector<std::uint8_t> pending_;
  std::size_t head_ = 0;
  std::mutex lock_;
  std::condition_variable cond_;
  const std::int64_t max_bytes_;
  std::int64_t dropped_bytes_ = 0;
  const int fd_;
};

}  // namespace tirsano::audio_tap
