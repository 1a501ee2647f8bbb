#pragma once
// Seconds from a setting as a time on the steady clock. A setting can hold
// any number: multiplied into the clock's nanoseconds unchecked, a large one
// overflows and a wait meant to last for ages returns at once. Here a value
// beyond the clock's range means "as far away as the clock goes".
#include <chrono>

namespace tirsano::common {

using SteadyClock = std::chrono::steady_clock;

// `seconds` in the clock's ticks: NaN, zero and less are none; +inf and
// anything too large for the clock are its longest duration.
SteadyClock::duration saturating_duration(double seconds);

// `seconds` after `now`; a deadline past the clock's end is its end.
SteadyClock::time_point deadline_after(double seconds, SteadyClock::time_point now);
inline SteadyClock::time_point deadline_after(double seconds) { return deadline_after(seconds, SteadyClock::now()); }
inline SteadyClock::time_point deadline_after(std::chrono::duration<double> span) {
  return deadline_after(span.count());
}

// Why a wait within the stop's bound is over without what it waited for,
// sorted the same way by every step that waits after a stop: a later stop
// first, then the time, the stop's or the wait's own.
enum class WaitEnd { later_stop, stop_bound, own_timeout };

}  // namespace tirsano::common
