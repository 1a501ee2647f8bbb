#include "engine/live_pause.h"

#include <chrono>
#include <thread>

#include "common/deadline.h"
#include "common/output.h"

namespace tirsano::engine {

void emit_live_pause_state(LiveControlState& control, LiveState state, const PauseStateExtras& extra) {
  control.live_state.store(state);
  try {
    common::ordered_json event;
    event["event"] = "pause_state";
    event["state"] = std::string(live_state_text(state));
    for (const auto& [key, value] : extra) event[key] = value;
    (void)common::print_json_line(event);
  } catch (...) {
  }
}

void _emit_live_paused(LiveControlState& control) {
  if (auto reason = live_pause_reason_text(control.live_pause_reason.load()); reason && !reason->empty()) {
    emit_live_pause_state(control, LiveState::paused, {{"reason", std::string(*reason)}});
  } else {
    emit_live_pause_state(control, LiveState::paused);
  }
}

bool _pause_for_lost_audio_device(LiveControlState& control,
                                  const std::shared_ptr<capture::CapturePrebuffer>& prebuffer) {
  if (!prebuffer) return false;
  bool lost = false;
  try {
    lost = prebuffer->has_capture_error();
  } catch (...) {
    lost = false;
  }
  if (!lost) return false;
  control.live_pause_requested.store(true);
  control.live_resume_requested.store(false);
  control.live_pause_reason.store(LivePauseReason::audio_device);
  common::write_stderr_line("[audio] capture device lost; pausing instead of reconnecting");
  return true;
}

bool wait_for_audio_cursor(const AudioCursor& cursor, std::int64_t target_cursor,
                           const common::Event& shutdown_event, double timeout_s) {
  using clock = std::chrono::steady_clock;
  const auto deadline = common::deadline_after(std::max(0.1, timeout_s));
  while (!shutdown_event.is_set() && clock::now() < deadline) {
    if (cursor.next_seq() >= target_cursor) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cursor.next_seq() >= target_cursor;
}

}  // namespace tirsano::engine
