#include "saves/stop_bound.h"

#include <cmath>

#include "common/deadline.h"

namespace tirsano::saves {

RequestDeadline request_deadline(double timeout_s, const StopBound& stop, StopBound::Clock::time_point now) {
  const double seconds = timeout_s > 0 ? timeout_s : 0.001;  // NaN too
  const StopBound::Clock::time_point own = common::deadline_after(seconds, now);
  if (stop.deadline && *stop.deadline < own) return {*stop.deadline, true};
  return {own, false};
}

}  // namespace tirsano::saves
