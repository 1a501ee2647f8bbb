#pragma once
// The small operations the streaming modes use to run a live pause: telling
// the shell the pause state, turning a lost capture device into a pause
// request, and waiting for the sender to drain captured audio.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_prebuffer.h"
#include "common/threads.h"
#include "engine/live_control.h"

namespace tirsano::engine {

using PauseStateExtras = std::vector<std::pair<std::string, std::string>>;

// Records `state` in the control state, then prints {"event": "pause_state",
// "state": ..., extras...}. A failed write is ignored.
void emit_live_pause_state(LiveControlState& control, LiveState state, const PauseStateExtras& extra = {});

// Announces "paused", with the recorded reason when there is one.
void _emit_live_paused(LiveControlState& control);

// True when the prebuffer has recorded a device failure: a live pause is then
// requested (reason "audio_device") instead of a provider reconnect.
bool _pause_for_lost_audio_device(LiveControlState& control,
                                  const std::shared_ptr<capture::CapturePrebuffer>& prebuffer);

// True once the cursor reaches `target_cursor`. Waits at most the larger of
// 0.1 s and `timeout_s`, testing the stop event before each comparison.
bool wait_for_audio_cursor(const AudioCursor& cursor, std::int64_t target_cursor,
                           const common::Event& shutdown_event, double timeout_s);

}  // namespace tirsano::engine
