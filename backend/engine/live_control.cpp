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

void request_run_stop(common::Event& shutdown_event, LiveControlState& control) {
  if (control.is_combined_input()) {
    if (auto prebuffer = control.audio_prebuffer()) prebuffer->request_capture_stop();
  }
  shutdown_event.set();
}

}  // namespace tirsano::engine
