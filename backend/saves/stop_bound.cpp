#include "saves/stop_bound.h"

#include <algorithm>
#include <cmath>

namespace tirsano::saves {

RequestDeadline request_deadline(double timeout_s, const StopBound& stop, StopBound::Clock::time_point now) {
  using Clock = StopBound::Clock;
  // Far beyond any request, and still well inside the clock's range.
  constexpr double longest_s = 1e9;
  const double seconds = std::isfinite(timeout_s) && timeout_s > 0 ? std::min(timeout_s, longest_s)
                         : timeout_s == INFINITY                     ? longest_s
                                                                     : 0.001;
  const Clock::time_point own =
      now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  if (stop.deadline && *stop.deadline < own) return {*stop.deadline, true};
  return {own, false};
}

}  // namespace tirsano::saves
