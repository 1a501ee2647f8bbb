#pragma once
// Reading the cloud service's answers, shared by the session request and
// both heartbeats, and the error events they lead to.
#include <optional>
#include <string>

#include "common/json_output.h"

namespace tirsano::cloud {

inline constexpr const char* ACCOUNT_BLOCKED_MESSAGE =
    "Your account is temporarily unavailable. Please contact support if you think this is a mistake.";
inline constexpr const char* SESSION_REFRESH_MESSAGE = "Captioning session expired. Please restart captioning.";
inline constexpr const char* AUTH_ERROR_MESSAGE = "Your sign-in has expired. Please sign in again.";
// Also the text of the event for an empty session answer.
inline constexpr const char* SESSION_ERROR_MESSAGE =
    "Could not start a captioning session. Retrying in a few seconds.";
inline constexpr const char* HEARTBEAT_REFUSED_MESSAGE =
    "The captioning service ended this session. Please restart captioning.";

// {"error": code, "message": message}
common::ordered_json make_error_event(const std::string& code, const std::string& message);

// The body as JSON (invalid UTF-8 replaced first); none when it is empty or
// not JSON.
std::optional<common::ordered_json> parse_json_body(const std::string& body);

// `detail` of an object answer; none when absent, falsy, or the answer is
// not an object.
std::optional<common::ordered_json> answer_detail(const std::optional<common::ordered_json>& data);

// A text detail as itself, any other value in its JSON form.
std::string detail_text(const common::ordered_json& detail);

// Whether a 403's detail names the blocked account (case-sensitive).
bool names_account_blocked(const std::optional<common::ordered_json>& detail);

// The standard-output line for a heartbeat refused with 403: AccountBlocked
// when the detail names it, else HeartbeatError, so the run never ends
// silently.
void emit_heartbeat_forbidden(const std::optional<common::ordered_json>& data);

}  // namespace tirsano::cloud
