#pragma once
// How much captured audio the provider never got, told on standard error.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_output.h"

namespace tirsano::engine {

// "[audio] 29.1 s of captured audio never reached the provider; it is in
// the recording" (the last clause only when `recorded`); empty for nothing.
std::string unsent_audio_line(std::int64_t bytes, std::int64_t bytes_per_second, bool recorded);

// How the last provider connection that carried audio ended, for the
// stop's lines.
struct StreamEnd {
  // It answered our close frame or said it had finished: it read everything.
  bool finished = false;
  // Ended with a reset: what its TCP had not acknowledged never reached it.
  bool reset = false;
  std::int64_t sent_bytes = 0;         // audio handed to the connection
  std::int64_t answered_bytes = 0;     // of it, what its answers show it got
  std::int64_t undelivered_bytes = 0;  // not acknowledged by its TCP at the end
  // Where its answers stop on the session's timeline, when known.
  std::optional<std::int64_t> answers_end_ms;
};

// How far into a connection's audio (its own time, in ms) a provider
// message shows the provider got: the latest token end, or the audio it
// says it processed. 0 when it shows nothing; values not usable are left out.
double answered_audio_ms(const common::ordered_json& message);

// Of what `end` never acknowledged, what certainly never reached the
// provider: an end in order still delivers it to a provider that reads on.
std::int64_t surely_undelivered_bytes(const StreamEnd& end);
// What a provider that did not finish was sent past its answers and is not
// told for certain (surely_undelivered_bytes) as never reached: audio it may
// not have had, its TCP having taken it, when the end came.
std::int64_t unconfirmed_bytes(const StreamEnd& end);
// "[audio] the provider did not finish the stream: its answers stop at
// 24.3 s of the session's audio; the 1.7 s sent to it after that may not
// have reached it; it is in the recording" (the place when known, the last
// clause only when `recorded`); empty for nothing.
std::string unconfirmed_audio_line(const StreamEnd& end, std::int64_t bytes_per_second, bool recorded);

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
