#pragma once
// The first heartbeat of a provider connection: it confirms the new cloud
// session, rotates the heartbeat token and starts the periodic heartbeat.
// Runs on its own thread; the stream never waits for it.
#include <memory>

#include "cloud/http_exchange.h"
#include "modes/stream_run.h"

namespace tirsano::modes {

inline constexpr double FIRST_HEARTBEAT_TIMEOUT_S = 20.0;
inline constexpr const char* HEARTBEAT_FAILED_MESSAGE =
    "The captioning session could not be confirmed. Please restart captioning.";

enum class FirstBeat { confirmed, refused };
// What the first beat's answer says: a 403 (with its event line) or a 401
// marks the close state and closes the socket; a success takes the rotated
// token. Any other error status, or a set answer that is not an object,
// throws std::runtime_error.
FirstBeat read_first_heartbeat_answer(ProviderConnection& conn, const cloud::JsonPostResult& resp);

// A refusal or failure marks the connection's close state (403 and failures:
// fatal; 401: reconnect) and closes its socket. The connection's teardown
// (its heartbeat stop event) cuts the request short and leaves both alone. On
// success, unless the connection is already being torn down, starts
// heartbeat_loop on a thread stored in the connection. Never throws.
void _initial_heartbeat_and_start(const std::shared_ptr<ProviderConnection>& conn);

// Starts _initial_heartbeat_and_start on a background thread when the
// connection has a heartbeat token and a cloud URL; none otherwise.
std::shared_ptr<common::BackgroundThread> launch_first_heartbeat(const std::shared_ptr<ProviderConnection>& conn);

}  // namespace tirsano::modes
