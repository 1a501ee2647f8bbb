#include "engine/live_control.h"

namespace tirsano::engine {

std::string_view live_state_text(LiveState state) {
  switch (state) {
    case LiveState::active: return "active";
    case LiveState::pausing: return "pausing";
    case LiveState::paused: return "paused";
    case LiveState::resuming: return "resuming";
  }
  return "active";
}

std::optional<std::string_view> live_pause_reason_text(LivePauseReason reason) {
  if (reason == LivePauseReason::audio_device) return "audio_device";
  return std::nullopt;
}

}  // namespace tirsano::engine
