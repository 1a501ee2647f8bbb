#pragma once
// Whole-number arithmetic on times and counts that come from outside: a
// result beyond the 64-bit range stays at its end instead of overflowing,
// which would be undefined behaviour.
#include <cmath>
#include <cstdint>
#include <limits>

namespace tirsano::common {

inline constexpr std::int64_t INT64_HIGHEST = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t INT64_LOWEST = std::numeric_limits<std::int64_t>::min();

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_HIGHEST : INT64_LOWEST;
  return out;
}

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_HIGHEST : INT64_LOWEST;
  return out;
}

// Truncated toward zero; NaN counts as 0 and values beyond the range
// saturate, so no input makes the conversion undefined.
inline std::int64_t saturating_trunc(double v) {
  constexpr double two_pow_63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= two_pow_63) return INT64_HIGHEST;
  if (v < -two_pow_63) return INT64_LOWEST;
  return static_cast<std::int64_t>(v);
}

}  // namespace tirsano::common
