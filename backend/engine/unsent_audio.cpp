#include "engine/unsent_audio.h"

#include <algorithm>
#include <cstdio>

namespace tirsano::engine {

std::string unsent_audio_line(std::int64_t bytes, std::int64_t bytes_per_second, bool recorded) {
  if (bytes <= 0 || bytes_per_second <= 0) return {};
  const double value = static_cast<double>(bytes) / static_cast<double>(bytes_per_second);
  char seconds[32];
  // A short gap still reads as more than nothing.
  std::snprintf(seconds, sizeof seconds, value < 0.05 ? "%.2f" : "%.1f", value);
  std::string line = std::string("[audio] ") + seconds + " s of captured audio never reached the provider";
  if (recorded) line += "; it is in the recording";
  return line;
}

std::string dropped_chunks_line(std::int64_t dropped) {
  return "[audio] session prebuffer dropped " + std::to_string(dropped) + " chunks before connection caught up";
}

UnsentAudioTeller::UnsentAudioTeller(std::int64_t bytes_per_second, Clock::duration period)
    : bytes_per_second_(bytes_per_second), period_(period) {}

void UnsentAudioTeller::skipped(std::int64_t unsent_bytes, std::int64_t dropped_total, bool recorded) {
  std::lock_guard guard(counts_mutex_);
  if (unsent_bytes > 0) {
    untold_recorded_ = (untold_bytes_ == 0 || untold_recorded_) && recorded && !recording_stopped_;
    untold_bytes_ += unsent_bytes;
  }
  if (dropped_total > dropped_) dropped_ = dropped_total;
}

void UnsentAudioTeller::recording_stopped() {
  std::lock_guard guard(counts_mutex_);
  recording_stopped_ = true;
}

std::vector<std::string> UnsentAudioTeller::due(Clock::time_point now) {
  std::vector<std::string> lines;
  std::lock_guard guard(counts_mutex_);
  const auto is_due = [&](const std::optional<Clock::time_point>& told_at, Clock::duration period) {
    return !told_at || now - *told_at >= period;
  };
  if (dropped_ > dropped_told_ && is_due(dropped_told_at_, 2 * period_)) {
    lines.push_back(dropped_chunks_line(dropped_));
    dropped_told_ = dropped_;
    dropped_told_at_ = now;
  }
  if (untold_bytes_ > 0 && is_due(unsent_told_at_, period_)) {
    if (std::string line = unsent_audio_line(untold_bytes_, bytes_per_second_, untold_recorded_ && !recording_stopped_);
        !line.empty())
      lines.push_back(std::move(line));
    untold_bytes_ = 0;
    untold_recorded_ = true;
    unsent_told_at_ = now;
  }
  return lines;
}

std::optional<UnsentAudioTeller::Clock::time_point> UnsentAudioTeller::next_due() {
  std::lock_guard guard(counts_mutex_);
  std::optional<Clock::time_point> at;
  const auto consider = [&](const std::optional<Clock::time_point>& told_at, Clock::duration period) {
    const Clock::time_point when = told_at ? *told_at + period : Clock::time_point{};
    if (!at || when < *at) at = when;
  };
  if (dropped_ > dropped_told_) consider(dropped_told_at_, 2 * period_);
  if (untold_bytes_ > 0) consider(unsent_told_at_, period_);
  return at;
}

std::vector<std::string> UnsentAudioTeller::at_stop(std::int64_t more_bytes, bool recorded) {
  std::vector<std::string> lines;
  std::lock_guard guard(counts_mutex_);
  const bool all_recorded = (untold_bytes_ == 0 || untold_recorded_) && recorded && !recording_stopped_;
  const std::int64_t bytes = untold_bytes_ + std::max<std::int64_t>(0, more_bytes);
  if (std::string line = unsent_audio_line(bytes, bytes_per_second_, all_recorded); !line.empty())
    lines.push_back(std::move(line));
  untold_bytes_ = 0;
  untold_recorded_ = true;
  return lines;
}

}  // namespace tirsano::engine
