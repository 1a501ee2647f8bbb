#pragma once
// The first heartbeat of a provider connection: it confirms the new cloud
// session, rotates the heartbeat token and starts the periodic heartbeat.
// Runs on its own thread; the stream never waits for it.
#include <memory>

#include "modes/stream_run.h"

namespace tirsano::modes {

inline constexpr double FIRST_HEARTBEAT_TIMEOUT_S = 20.0;
inline constexpr const char* HEARTBEAT_FAILED_MESSAGE =
    "The captioning session could not be confirmed. Please restart captioning.";

// A refusal or failure marks the connection's close state (403 and failures:
// fatal; 401: reconnect) and closes its socket. On success, unless the
// connection is already being torn down, starts heartbeat_loop on a thread
// stored in the connection. Never throws.
void _initial_heartbeat_and_start(const std::shared_ptr<ProviderConnection>& conn);

// Starts _initial_heartbeat_and_start on a background thread when the
// connection has a heartbeat token and a cloud URL; none otherwise.
std::shared_ptr<common::BackgroundThread> launch_first_heartbeat(const std::shared_ptr<ProviderConnection>& conn);

}  // namespace tirsano::modes
