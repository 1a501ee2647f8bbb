#include "engine/unsent_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tirsano::engine {
namespace {

std::string seconds_text(std::int64_t bytes, std::int64_t bytes_per_second) {
  const double value = static_cast<double>(bytes) / static_cast<double>(bytes_per_second);
  char seconds[32];
  // A short gap still reads as more than nothing.
  std::snprintf(seconds, sizeof seconds, value < 0.05 ? "%.2f" : "%.1f", value);
  return seconds;
}

}  // namespace

std::string unsent_audio_line(std::int64_t bytes, std::int64_t bytes_per_second, bool recorded) {
  if (bytes <= 0 || bytes_per_second <= 0) return {};
  std::string line =
      "[audio] " + seconds_text(bytes, bytes_per_second) + " s of captured audio never reached the provider";
  if (recorded) line += "; it is in the recording";
  return line;
}

double answered_audio_ms(const common::ordered_json& message) {
  double most = 0;
  const auto take = [&most](const common::ordered_json& v) {
    if (!v.is_number()) return;
    const double ms = v.get<double>();
    if (std::isfinite(ms) && ms > most) most = ms;
  };
  if (!message.is_object()) return 0;
  if (auto it = message.find("total_audio_proc_ms"); it != message.end()) take(*it);
  if (auto it = message.find("tokens"); it != message.end() && it->is_array()) {
    for (const auto& token : *it) {
      if (!token.is_object()) continue;
      if (auto end = token.find("end_ms"); end != token.end()) take(*end);
    }
  }
  return most;
}

std::int64_t surely_undelivered_bytes(const StreamEnd& end) {
  if (!end.finished && !end.reset) return 0;
  return std::max<std::int64_t>(0, end.undelivered_bytes);
}

std::int64_t unconfirmed_bytes(const StreamEnd& end) {
  if (end.finished) return 0;
  const std::int64_t past_answers = end.sent_bytes - std::clamp<std::int64_t>(end.answered_bytes, 0, end.sent_bytes);
  return std::max<std::int64_t>(0, past_answers - surely_undelivered_bytes(end));
}

std::string unconfirmed_audio_line(const StreamEnd& end, std::int64_t bytes_per_second, bool recorded) {
  const std::int64_t bytes = unconfirmed_bytes(end);
  if (bytes <= 0 || bytes_per_second <= 0) return {};
  std::string line = "[audio] the provider did not finish the stream: ";
  if (end.answers_end_ms) {
    char at[32];
    std::snprintf(at, sizeof at, "%.1f", static_cast<double>(std::max<std::int64_t>(0, *end.answers_end_ms)) / 1000.0);
    line += std::string("its answers stop at ") + at + " s of the session's audio; the " +
            seconds_text(bytes, bytes_per_second) + " s sent to it after that";
  } else {
    line += "the last " + seconds_text(bytes, bytes_per_second) + " s sent to it";
  }
  line += " may not have reached it";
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
