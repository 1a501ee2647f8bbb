#pragma once
// The run's audio clock: whole frames counted from the bytes handed to the
// provider, read in whole milliseconds. Only audio moves it (and a file seek),
// so reconnects and pauses never shift the session timeline. It has no lock:
// the run reaches it only through TimekeeperClient.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_output.h"

namespace tirsano::engine {

struct ClockReading {
  std::int64_t current_ms = 0;
  std::int64_t frames_total = 0;
  bool operator==(const ClockReading&) const = default;
};

// Where one provider connection starts on the clock.
struct SessionSegment {
  std::int64_t session_id = 0;
  std::int64_t base_ms = 0;
  std::int64_t frames_at_start = 0;
  bool operator==(const SessionSegment&) const = default;
};

struct ClockSettings {
  std::int64_t bytes_per_frame = 0;
  std::int64_t sample_rate = 0;
  std::int64_t channels = 0;
  std::int64_t sample_width = 0;
  bool operator==(const ClockSettings&) const = default;
};

common::ordered_json to_json(const ClockReading& reading);
common::ordered_json to_json(const SessionSegment& segment);

class Timekeeper {
 public:
  // Throws std::invalid_argument "Invalid sample_rate" / "Invalid channels"
  // (rate tested first, nothing stored unless both pass). A width absent or 0
  // means 2. A further init replaces the format and keeps the count.
  ClockSettings init(std::int64_t sample_rate, std::int64_t channels,
                     std::optional<std::int64_t> sample_width = std::nullopt);

  // The next three throw std::runtime_error "Timekeeper not initialized"
  // before init, changing nothing.

  // Counts whole frames; the bytes of an incomplete frame carry over.
  ClockReading inc_bytes(std::int64_t nbytes);
  // Positions to the nearest frame (halves to even), clearing the carry.
  // Throws std::invalid_argument for a non-finite position or one whose
  // frame count does not fit the counter, keeping the clock as it was.
  ClockReading set_ms(double ms);
  SessionSegment mark_session();

  // {0, 0} before init.
  ClockReading get_ms() const { return _ms_response(); }

  std::int64_t _frames_to_ms(std::int64_t frames) const;
  ClockReading _ms_response() const;

  bool initialized() const { return sample_rate_.has_value(); }
  std::optional<std::int64_t> sample_rate() const { return sample_rate_; }
  std::optional<std::int64_t> channels() const { return channels_; }
  std::int64_t sample_width() const { return sample_width_; }
  std::int64_t byte_residual() const { return byte_residual_; }
  // Frames at the start of each marked session, by session id.
  const std::map<std::int64_t, std::int64_t>& sessions() const { return sessions_; }

  // Debug lines are kept in `held` (whole lines) instead of written, for a
  // caller that writes them once its own lock is released; none: written.
  void hold_debug_lines(std::vector<std::string>* held) { held_debug_ = held; }

 private:
  void require_initialized() const;
  void debug(std::string_view msg);
  std::vector<std::string>* held_debug_ = nullptr;
  std::optional<std::int64_t> sample_rate_;
  std::optional<std::int64_t> channels_;
  std::int64_t sample_width_ = 2;
  std::int64_t bytes_per_frame_ = 0;
  std::int64_t frames_total_ = 0;
  std::int64_t byte_residual_ = 0;
  std::int64_t next_session_id_ = 1;
  std::map<std::int64_t, std::int64_t> sessions_;
};

// A provider time (ms within one connection) on the run's timeline: the
// connection's base plus the provider time less the decoder bias, never
// before the connection's start. Fractions drop toward zero; negatives count
// as 0; an absent bias counts as 0.
std::int64_t rebase_provider_timestamp_ms(double session_base_ms, double provider_ms,
                                          std::optional<double> decoder_bias_ms = std::nullopt);

// "[timekeeper] " + msg on standard error when TIMEKEEPER_DEBUG was on at load.
void _dbg(std::string_view msg);

}  // namespace tirsano::engine
