#pragma once
// The periodic heartbeat that keeps one provider connection's cloud session
// alive and rotates its token.
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/close_state.h"
#include "cloud/http_exchange.h"
#include "common/threads.h"

namespace tirsano::cloud {

struct HeartbeatSettings {
  std::int64_t interval_s = 60;
  std::int64_t timeout_s = 20;
  std::int64_t retry_delay_s = 15;
  std::int64_t max_failures = 5;

  // TIRSANO_HEARTBEAT_INTERVAL_S, _TIMEOUT_S, _RETRY_DELAY_S, _MAX_FAILURES,
  // each raised to its lower bound (1, 5, 1, 1).
  static HeartbeatSettings from_env();
};

// What one beat's answer says; a failed beat throws instead.
enum class BeatEnd { rotated, forbidden, unauthorized };
// A 403 marks `close_state` fatal with its event line, a 401 asks for a
// reconnect; a success puts the rotated token into `token`. Any other error
// status, or an answer without a rotated token, throws std::runtime_error.
BeatEnd read_heartbeat_answer(const JsonPostResult& resp, std::string& token,
                              const std::shared_ptr<CloseState>& close_state);

// The body of the heartbeat thread. Beats to `backend_url` + "/heartbeat"
// every interval until `stop_event` is set, which also cuts a beat in flight
// short; on a 401, a 403 or `max_failures` failed beats in a row it marks
// `close_state` (which may be null), calls `close_ws` (errors ignored) and
// returns. Never throws.
void heartbeat_loop(const std::string& backend_url, const std::string& initial_token,
                    const CloseConnection& close_ws, const common::Event& stop_event,
                    const std::shared_ptr<CloseState>& close_state);

}  // namespace tirsano::cloud
