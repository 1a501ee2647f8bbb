#pragma once
// The one way a streaming run reaches its audio clock: every operation runs
// under one mutex, so the audio sender (counting chunks, seeking) and the main
// thread (marking connections, reading the clock) never act on it together.
// Shared by the threads of the run through std::shared_ptr.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/timekeeper.h"

namespace tirsano::engine {

class TimekeeperClient {
 public:
  // A client with an initialised clock, or none when the clock cannot be set
  // up ("[mta] failed to start timekeeper: <reason>" on standard error).
  // Never throws.
  static std::shared_ptr<TimekeeperClient> start(std::int64_t sample_rate, std::int64_t channels,
                                                 std::optional<std::int64_t> sample_width = 2);

  ClockReading inc_bytes(std::int64_t nbytes);
  // Errors of the clock (a non-finite position) reach the caller.
  ClockReading set_ms(double ms);
  SessionSegment mark_session();
  ClockReading get_ms();
  // Every byte handed to inc_bytes so far: the audio actually sent. Unlike
  // the clock, a seek (set_ms) never moves it.
  std::int64_t sent_bytes();
  // Nothing to release; using the client afterwards is harmless.
  void close() {}

  // Test seam: where the debug lines go (empty: standard error). Set before
  // any client is used.
  static void set_debug_writer_for_tests(std::function<void(const std::string&)> writer);

  TimekeeperClient(const TimekeeperClient&) = delete;
  TimekeeperClient& operator=(const TimekeeperClient&) = delete;

 private:
  TimekeeperClient() = default;
  // The clock's debug lines are written once the lock is released: a
  // reader of standard error that stalls must not hold whoever counts
  // audio (the capture store counts under its own lock).
  template <typename Fn>
  auto locked(Fn&& fn) {
    std::vector<std::string> lines;
    auto result = [&] {
      std::lock_guard guard(lock_);
      auto r = fn(tk_);
      lines.swap(held_debug_);
      return r;
    }();
    for (const auto& line : lines) write_debug_line(line);
    return result;
  }
  static void write_debug_line(const std::string& line);
  Timekeeper tk_;
  std::int64_t sent_bytes_ = 0;
  std::vector<std::string> held_debug_;
  std::mutex lock_;
};

// Cumulative milliseconds of audio handed to the provider, or none without a
// client or when the clock cannot be read. Never throws.
std::optional<std::int64_t> _timekeeper_audio_ms(const std::shared_ptr<TimekeeperClient>& tk);

}  // namespace tirsano::engine
