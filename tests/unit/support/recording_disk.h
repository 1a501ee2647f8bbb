#pragma once
// The recording file's writes as a disk a test holds, slows or fails, and
// what a WAV file's header counts.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "recording/recording_file.h"

namespace tirsano::testing {

// The recording's writes as a disk a test holds, slows or fails.
struct Disk {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool held = false;
  static inline int entered = 0;
  static inline std::atomic<long> slow_us{0};
  static inline std::atomic<bool> short_first{false};  // the next write takes half, then...
  static inline std::atomic<int> fail{0};              // ...each write fails with this

  static ssize_t write(int fd, const void* data, size_t size) {
    {
      std::unique_lock lock(mutex);
      ++entered;
      changed.notify_all();
      changed.wait(lock, [] { return !held; });
    }
    if (const long us = slow_us.load(); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    if (short_first.exchange(false)) return ::write(fd, data, size / 2);
    if (const int err = fail.load(); err != 0) {
      errno = err;
      return -1;
    }
    return ::write(fd, data, size);
  }
  static void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  static void release() {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
  static bool wait_entered(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [n] { return entered >= n; });
  }

  Disk() { recording::set_recording_write_for_tests(&Disk::write); }
  ~Disk() {
    release();
    recording::set_recording_write_for_tests(nullptr);
    recording::set_max_wav_data_bytes_for_tests(0);
    entered = 0;
    slow_us = 0;
    short_first = false;
    fail = 0;
  }
};

// The PCM bytes a WAV file's header counts.
inline std::uint32_t header_count(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char bytes[44] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  return bytes[40] | bytes[41] << 8 | bytes[42] << 16 | static_cast<std::uint32_t>(bytes[43]) << 24;
}

}  // namespace tirsano::testing
