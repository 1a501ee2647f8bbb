#include "common/deadline.h"

#include <cmath>

#include "common/saturating.h"

namespace tirsano::common {

SteadyClock::duration saturating_duration(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return SteadyClock::duration::zero();
  using Period = SteadyClock::period;
  const double ticks = seconds * (static_cast<double>(Period::den) / static_cast<double>(Period::num));
  return SteadyClock::duration(saturating_trunc(ticks));
}

SteadyClock::time_point deadline_after(double seconds, SteadyClock::time_point now) {
  const auto span = saturating_duration(seconds);
  return SteadyClock::time_point(
      SteadyClock::duration(saturating_add(now.time_since_epoch().count(), span.count())));
}

}  // namespace tirsano::common
