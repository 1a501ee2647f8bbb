#pragma once
// Turning the sign-in token, or a reconnect token of this run, into a cloud
// session: the provider key and URL, the first heartbeat token and the next
// reconnect token.
#include <optional>
#include <string>

#include "cloud/http_exchange.h"
#include "common/json_output.h"
#include "common/threads.h"

namespace tirsano::cloud {

// Success: `session` holds the answer object (possibly empty) and `error`
// is none. Failure: `session` is none and `error` the ErrorEvent to print.
// Cancelled: neither, and `cancelled` set; there is nothing to print.
struct CloudSessionResult {
  std::optional<common::ordered_json> session;
  std::optional<common::ordered_json> error;
  bool cancelled = false;
};

// What a session answer says: success with its object (an empty one when
// the body holds no object), or the ErrorEvent of a refusal. Any other error
// status throws std::runtime_error("HTTP <status>"); so does a provider key
// or URL that could not go into the provider's opening request as it is.
CloudSessionResult read_cloud_session_answer(const JsonPostResult& resp, bool using_reconnect_token);

inline constexpr double CLOUD_SESSION_TIMEOUT_S = 10.0;

// One POST to `backend_url` + "/session", the whole exchange within
// CLOUD_SESSION_TIMEOUT_S; setting `cancel` (a stop) ends it at once. Never
// throws; the diagnostics on standard error never carry a token.
CloudSessionResult get_cloud_session(const std::string& backend_url, const std::string& access_token,
                                     const std::optional<std::string>& reconnect_token = std::nullopt,
                                     const std::optional<std::string>& client_session_id = std::nullopt,
                                     const std::optional<std::string>& app_version = std::nullopt,
                                     const std::optional<common::ordered_json>& reconnect_info = std::nullopt,
                                     const common::Event* cancel = nullptr);

}  // namespace tirsano::cloud
