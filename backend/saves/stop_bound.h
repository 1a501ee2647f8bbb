#pragma once
// What bounds the save's requests to peers once the run has been told to
// stop: the moment by which the engine must be on its way out, and a cancel
// that a stop signal during the save sets. Either ends a request at once,
// and the request reports that it was cut rather than failed.
#include <chrono>
#include <memory>
#include <optional>

#include "common/threads.h"

namespace tirsano::saves {

struct StopBound {
  using Clock = std::chrono::steady_clock;

  // None: the run ended on its own, and each request has its own time-out.
  std::optional<Clock::time_point> deadline;
  // None: nothing cuts the save's requests short.
  std::shared_ptr<const common::Event> cancel;

  bool cancelled() const { return cancel && cancel->is_set(); }
};

struct RequestDeadline {
  StopBound::Clock::time_point at;
  // The stop's deadline came first: running out of time means the stop cut
  // the request, not that the peer was slow.
  bool set_by_stop = false;
};

// The lesser of `timeout_s` from `now` and the stop's deadline. A time-out
// too large for the clock's arithmetic is far away; one that is not a
// positive number is one millisecond.
RequestDeadline request_deadline(double timeout_s, const StopBound& stop, StopBound::Clock::time_point now);

}  // namespace tirsano::saves
