#include "cloud/cloud_session.h"

#include <chrono>
#include <stdexcept>

#include "cloud/cloud_answers.h"
#include "cloud/net_client.h"
#include "common/output.h"
#include "common/py_text.h"
#include "net/request_head.h"
#include "net/websocket_url.h"

namespace tirsano::cloud {
namespace {

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The provider key goes into the opening's Authorization field, and the
// provider URL is what the opening connects to: a value the opening would
// refuse fails the answer (its usual error and retry) before anything is
// sent. The provider URL is read by the opening's own parser, so the two
// cannot disagree. The text names the member, never its value.
void check_provider_values(const common::ordered_json& session) {
  const std::string key = common::py_str_if_set(common::member_or_null(session, "soniox_key"));
  if (!net::is_sendable_header_value(key))
    throw std::runtime_error("soniox_key in the session answer cannot be sent in a request header");
  // None means the default URL.
  const std::string url = common::py_str_if_set(common::member_or_null(session, "soniox_ws_url"));
  if (!url.empty() && !net::parse_websocket_url(url))
    throw std::runtime_error("soniox_ws_url in the session answer cannot be sent in a request");
}

}  // namespace

CloudSessionResult read_cloud_session_answer(const JsonPostResult& resp, bool using_reconnect_token) {
  const int status = resp.status;
  const auto data = parse_json_body(resp.body);

  if (status == 403) {
    const auto detail = answer_detail(data);
    common::write_stderr_line(detail ? "[session] forbidden: " + detail_text(*detail)
                                     : std::string("[session] forbidden (403)"));
    if (names_account_blocked(detail))
      return {std::nullopt, make_error_event("AccountBlocked", ACCOUNT_BLOCKED_MESSAGE)};
    // Any other refusal is a session failure like any other error status.
  }
  if (status == 401) {
    if (using_reconnect_token) {
      common::write_stderr_line("[session] reconnect unauthorized (401)");
      return {std::nullopt, make_error_event("SessionRefreshError", SESSION_REFRESH_MESSAGE)};
    }
    common::write_stderr_line("[session] unauthorized (401)");
    return {std::nullopt, make_error_event("AuthError", AUTH_ERROR_MESSAGE)};
  }
  if (status >= 400) throw std::runtime_error("HTTP " + std::to_string(status));

  if (data && data->is_object()) {
    check_provider_values(*data);
    return {*data, std::nullopt};
  }
  return {common::ordered_json::object(), std::nullopt};
}

CloudSessionResult get_cloud_session(const std::string& backend_url, const std::string& access_token,
                                     const std::optional<std::string>& reconnect_token,
                                     const std::optional<std::string>& client_session_id,
                                     const std::optional<std::string>& app_version,
                                     const std::optional<common::ordered_json>& reconnect_info,
                                     const common::Event* cancel) {
  const auto start = std::chrono::steady_clock::now();
  try {
    common::ordered_json payload = common::ordered_json::object();
    const bool using_reconnect_token = reconnect_token && !reconnect_token->empty();
    if (using_reconnect_token)
      payload["reconnect_token"] = *reconnect_token;
    else
      payload["access_token"] = access_token;
    if (client_session_id && !client_session_id->empty()) payload["client_session_id"] = *client_session_id;
    if (app_version && !app_version->empty()) payload["app_version"] = *app_version;
    if (reconnect_info && reconnect_info->is_object())
      for (const auto& [key, value] : reconnect_info->items()) payload[key] = value;

    const JsonPostResult resp =
        post_json_happy_eyeballs(backend_url + "/session", payload, CLOUD_SESSION_TIMEOUT_S, cancel);
    common::write_stderr_line("[timing] cloud_session_ms=" + std::to_string(elapsed_ms(start)));

    return read_cloud_session_answer(resp, using_reconnect_token);
  } catch (const NetCancelledError& e) {
    common::write_stderr_line("[timing] cloud_session_ms=" + std::to_string(elapsed_ms(start)) +
                              " error=" + e.what());
    CloudSessionResult cancelled;
    cancelled.cancelled = true;
    return cancelled;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    common::write_stderr_line("[timing] cloud_session_ms=" + std::to_string(elapsed_ms(start)) + " error=" + text);
    common::write_stderr_line("[session] failed to get session: " + text);
  } catch (...) {
    common::write_stderr_line("[timing] cloud_session_ms=" + std::to_string(elapsed_ms(start)) +
                              " error=unknown error");
    common::write_stderr_line("[session] failed to get session: unknown error");
  }
  return {std::nullopt, make_error_event("SessionError", SESSION_ERROR_MESSAGE)};
}

}  // namespace tirsano::cloud
