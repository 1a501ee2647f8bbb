#include "engine/provider_reconnect.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "common/deadline.h"
#include "common/env.h"
#include "engine/int_text.h"

namespace tirsano::engine {
namespace {

constexpr std::int64_t kMaxAttemptsDefault = 5;
constexpr std::int64_t kMaxAttemptsFloor = 1;
constexpr std::int64_t kMaxSecondsDefault = 120;
constexpr std::int64_t kMaxSecondsFloor = 10;

}  // namespace

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ProviderReconnectState _new_provider_reconnect_state() { return ProviderReconnectState{}; }

void _reset_provider_reconnect_state(ProviderReconnectState& state) {
  state.attempts = 0;
  state.started_at.reset();
}

ReconnectBudgetStatus _record_provider_reconnect_failure(ProviderReconnectState& state, std::optional<double> now) {
  const double current = now.value_or(monotonic_seconds());
  if (!state.started_at) state.started_at = current;
  state.attempts = std::max<std::int64_t>(0, state.attempts) + 1;
  const double elapsed = std::max(0.0, current - *state.started_at);

  const std::int64_t max_attempts =
      std::max(kMaxAttemptsFloor, common::_env_int("TIRSANO_PROVIDER_RECONNECT_MAX_ATTEMPTS", kMaxAttemptsDefault));
  const std::int64_t max_seconds =
      std::max(kMaxSecondsFloor, common::_env_int("TIRSANO_PROVIDER_RECONNECT_MAX_SECONDS", kMaxSecondsDefault));

  ReconnectBudgetStatus status;
  status.attempts = state.attempts;
  status.elapsed_s = elapsed;
  status.exhausted = state.attempts >= max_attempts || elapsed >= static_cast<double>(max_seconds);
  return status;
}

bool _wait_before_provider_reconnect(double delay_s, const common::Event& shutdown_event,
                                     const LiveControlState& control) {
  using clock = std::chrono::steady_clock;
  // NaN counts as no delay.
  const auto deadline = common::deadline_after(delay_s);
  for (auto now = clock::now(); now < deadline; now = clock::now()) {
    if (shutdown_event.is_set() || control.live_pause_requested.load()) return false;
    const auto left = std::chrono::duration<double>(deadline - now);
    // Waking on the stop event itself keeps a stop prompt; a pause request is
    // seen at the next slice.
    shutdown_event.wait(std::min(left, std::chrono::duration<double>(0.1)));
  }
  return !shutdown_event.is_set();
}

std::optional<std::int64_t> _parse_provider_error_code(const common::ordered_json& raw_code) {
  try {
    if (raw_code.is_number_integer()) {
      if (raw_code.is_number_unsigned()) {
        auto v = raw_code.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
      }
      return raw_code.get<std::int64_t>();
    }
    if (!raw_code.is_string()) return std::nullopt;
    return parse_whole_number(raw_code.get_ref<const std::string&>(), IntOverflow::none_value);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tirsano::engine
