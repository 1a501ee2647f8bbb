#include "engine/timekeeper.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "common/output.h"
#include "common/saturating.h"
#include "engine/timekeeper_debug.h"

namespace tirsano::engine {
namespace {

using common::saturating_add;
using common::saturating_trunc;
constexpr std::int64_t kMax = common::INT64_HIGHEST;
// 2^63 as a double: the first value that no longer fits the counter.
constexpr double kTwoPow63 = 9223372036854775808.0;

}  // namespace

common::ordered_json to_json(const ClockReading& reading) {
  common::ordered_json out;
  out["current_ms"] = reading.current_ms;
  out["frames_total"] = reading.frames_total;
  return out;
}

common::ordered_json to_json(const SessionSegment& segment) {
  common::ordered_json out;
  out["session_id"] = segment.session_id;
  out["base_ms"] = segment.base_ms;
  out["frames_at_start"] = segment.frames_at_start;
  return out;
}

void _dbg(std::string_view msg) {
  if (!timekeeper_debug_enabled()) return;
  common::write_stderr_line("[timekeeper] " + std::string(msg));
}

void Timekeeper::debug(std::string_view msg) {
  if (!held_debug_) return _dbg(msg);
  if (timekeeper_debug_enabled()) held_debug_->push_back("[timekeeper] " + std::string(msg));
}

ClockSettings Timekeeper::init(std::int64_t sample_rate, std::int64_t channels,
                               std::optional<std::int64_t> sample_width) {
  if (sample_rate <= 0) throw std::invalid_argument("Invalid sample_rate");
  if (channels <= 0) throw std::invalid_argument("Invalid channels");
  std::int64_t width = (sample_width && *sample_width != 0) ? *sample_width : 2;
  std::int64_t bpf = 0;
  // A negative or absurd width would make frame counting meaningless.
  if (width < 0 || __builtin_mul_overflow(width, channels, &bpf)) {
    throw std::invalid_argument("Invalid sample_width");
  }
  sample_rate_ = sample_rate;
  channels_ = channels;
  sample_width_ = width;
  bytes_per_frame_ = bpf;
  debug("init: sr=" + std::to_string(sample_rate) + " ch=" + std::to_string(channels) +
       " sw=" + std::to_string(width) + " bpf=" + std::to_string(bpf));
  return ClockSettings{bpf, sample_rate, channels, width};
}

void Timekeeper::require_initialized() const {
  if (!initialized()) throw std::runtime_error("Timekeeper not initialized");
}

ClockReading Timekeeper::inc_bytes(std::int64_t nbytes) {
  require_initialized();
  if (nbytes <= 0) return _ms_response();
  // The residual is below one frame, so only a count near the type's limit
  // could overflow; count what fits.
  std::int64_t total = saturating_add(byte_residual_, nbytes);
  std::int64_t frames = total / bytes_per_frame_;
  byte_residual_ = total % bytes_per_frame_;
  if (frames > 0) frames_total_ = saturating_add(frames_total_, frames);
  return _ms_response();
}

ClockReading Timekeeper::set_ms(double ms) {
  require_initialized();
  if (!std::isfinite(ms)) throw std::invalid_argument("Invalid position: not a finite number of milliseconds");
  double x = (ms / 1000.0) * static_cast<double>(*sample_rate_);
  // nearbyint in the default rounding mode sends halves to the even integer.
  double rounded = std::nearbyint(x);
  if (rounded >= kTwoPow63) throw std::invalid_argument("Invalid position: too far for the audio clock");
  frames_total_ = rounded <= 0.0 ? 0 : static_cast<std::int64_t>(rounded);
  byte_residual_ = 0;
  debug("set_ms -> frames_total=" + std::to_string(frames_total_));
  return _ms_response();
}

SessionSegment Timekeeper::mark_session() {
  require_initialized();
  std::int64_t id = next_session_id_++;
  sessions_[id] = frames_total_;
  std::int64_t base = _frames_to_ms(frames_total_);
  debug("mark_session: id=" + std::to_string(id) + " frames_at_start=" + std::to_string(frames_total_) +
       " base_ms=" + std::to_string(base));
  return SessionSegment{id, base, frames_total_};
}

std::int64_t Timekeeper::_frames_to_ms(std::int64_t frames) const {
  if (!initialized()) return 0;
  __int128 ms = static_cast<__int128>(frames) * 1000 / *sample_rate_;
  if (ms > kMax) return kMax;
  return static_cast<std::int64_t>(ms);
}

ClockReading Timekeeper::_ms_response() const {
  if (!initialized()) return ClockReading{};
  return ClockReading{_frames_to_ms(frames_total_), frames_total_};
}

std::int64_t rebase_provider_timestamp_ms(double session_base_ms, double provider_ms,
                                          std::optional<double> decoder_bias_ms) {
  std::int64_t base = std::max<std::int64_t>(0, saturating_trunc(session_base_ms));
  std::int64_t provider = std::max<std::int64_t>(0, saturating_trunc(provider_ms));
  std::int64_t bias = std::max<std::int64_t>(0, saturating_trunc(decoder_bias_ms.value_or(0.0)));
  return saturating_add(base, std::max<std::int64_t>(0, provider - bias));
}

}  // namespace tirsano::engine
