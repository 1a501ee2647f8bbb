#pragma once
// The provider reconnect budget: failures and seconds per outage. An outage
// opens at the first failure after the last good provider message and closes
// at the next good one. Main-thread only.
#include <cstdint>
#include <optional>

#include "common/json_output.h"
#include "common/threads.h"
#include "engine/live_control.h"

namespace tirsano::engine {

struct ProviderReconnectState {
  std::int64_t attempts = 0;
  // Monotonic seconds of the outage's first failure; none with no outage.
  std::optional<double> started_at;
};

struct ReconnectBudgetStatus {
  std::int64_t attempts = 0;
  double elapsed_s = 0.0;
  bool exhausted = false;
};

// Seconds on the monotonic clock.
double monotonic_seconds();

ProviderReconnectState _new_provider_reconnect_state();
void _reset_provider_reconnect_state(ProviderReconnectState& state);

// Counts one failure of the current outage (opening it when none is open) and
// tells whether the budget is spent. The limits are read from the
// environment at every call. `now` defaults to the monotonic clock.
ReconnectBudgetStatus _record_provider_reconnect_failure(ProviderReconnectState& state,
                                                         std::optional<double> now = std::nullopt);

// Waits `delay_s` (negative counts as 0) in slices of at most 0.1 s. False at
// once on a stop or a live pause request seen before a slice; at the end,
// true unless the stop event is set.
bool _wait_before_provider_reconnect(double delay_s, const common::Event& shutdown_event,
                                     const LiveControlState& control);

// The provider's error code as an integer: an integer, or a text holding a
// base-10 integer with an optional sign. Anything else (floats, "401.0",
// booleans, null) is none. Never throws.
std::optional<std::int64_t> _parse_provider_error_code(const common::ordered_json& raw_code);

}  // namespace tirsano::engine
