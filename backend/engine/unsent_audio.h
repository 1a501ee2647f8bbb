#pragma once
// How much captured audio the provider never got, told on standard error.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tirsano::engine {

// "[audio] 29.1 s of captured audio never reached the provider; it is in
// the recording" (the last clause only when `recorded`); empty for nothing.
std::string unsent_audio_line(std::int64_t bytes, std::int64_t bytes_per_second, bool recorded);

// "[audio] session prebuffer dropped N chunks before connection caught up".
std::string dropped_chunks_line(std::int64_t dropped);

// Tells a stretch of loss in a few lines: a slow link lets audio go
// between almost every chunk sent, and a line each time would bury the
// rest of standard error. What the provider never got is summed and told
// at once when a stretch begins, then at most once every `period` while
// it lasts (told once the period is over when the link has caught up), and
// the rest at the stop; the store's lifetime count of dropped chunks the
// same way at most once every two periods, so that with the stop's line no
// minute holds more than 12. Each line tells all that came since the last.
// Shared by the senders of the run's connections and its end.
class UnsentAudioTeller {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds PERIOD{10};

  explicit UnsentAudioTeller(std::int64_t bytes_per_second, Clock::duration period = PERIOD);

  // The sender skipped over `unsent_bytes` the store let go unsent (in the
  // recording when `recorded`); the store has let go `dropped_total`
  // chunks in its life. A line that sums a stretch says it is in the
  // recording only when all of it is.
  void skipped(std::int64_t unsent_bytes, std::int64_t dropped_total, bool recorded);
  // The recording stopped for good: nothing told from here on is in it.
  void recording_stopped();
  // The lines due at `now`, in order; none most of the time.
  std::vector<std::string> due(Clock::time_point now = Clock::now());
  // When a line untold now comes due; none when nothing waits to be told.
  std::optional<Clock::time_point> next_due();
  // At the stop: the seconds still untold, `more_bytes` (never sent and not
  // yet given to `skipped`, in the recording when `recorded`) included.
  std::vector<std::string> at_stop(std::int64_t more_bytes, bool recorded);

 private:
  std::mutex counts_mutex_;
  std::int64_t bytes_per_second_;
  bool untold_recorded_ = true;  // every untold byte is in the recording
  bool recording_stopped_ = false;
  Clock::duration period_;
  std::int64_t untold_bytes_ = 0;
  std::int64_t dropped_ = 0;
  std::int64_t dropped_told_ = 0;
  std::optional<Clock::time_point> unsent_told_at_;
  std::optional<Clock::time_point> dropped_told_at_;
};

}  // namespace tirsano::engine
