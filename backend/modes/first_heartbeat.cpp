#include "modes/first_heartbeat.h"

#include <chrono>
#include <stdexcept>

#include "cloud/cloud_answers.h"
#include "cloud/heartbeat.h"
#include "cloud/net_client.h"
#include "cloud/net_errors.h"
#include "common/py_text.h"
#include "common/output.h"

namespace tirsano::modes {
namespace {

// The answer's members are read only from an object; a set answer of any
// other kind is a failed read (none, false, zero or empty reads as {}).
const ordered_json& answer_object(const std::optional<ordered_json>& data) {
  static const ordered_json empty = ordered_json::object();
  if (!data || !common::py_truthy(*data)) return empty;
  if (!data->is_object()) throw std::runtime_error("Heartbeat response is not a JSON object");
  return *data;
}

FirstBeat first_beat(ProviderConnection& conn) {
  ordered_json payload = ordered_json::object();
  payload["heartbeat_token"] = conn.heartbeat_token();
  const auto started = std::chrono::steady_clock::now();
  const cloud::JsonPostResult resp = cloud::post_json_happy_eyeballs(
      conn.backend_url + "/heartbeat", payload, FIRST_HEARTBEAT_TIMEOUT_S, conn.hb_stop_event.get());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  common::write_stderr_line("[timing] heartbeat_initial_ms=" + std::to_string(ms.count()));
  return read_first_heartbeat_answer(conn, resp);
}

}  // namespace

FirstBeat read_first_heartbeat_answer(ProviderConnection& conn, const cloud::JsonPostResult& resp) {
  const auto data = cloud::parse_json_body(resp.body);
  if (resp.status == 403) {
    conn.close_state->fatal = true;
    cloud::emit_heartbeat_forbidden(answer_object(data));
    conn.close_ws();
    return FirstBeat::refused;
  }
  if (resp.status == 401) {
    conn.close_state->reconnect = true;
    common::write_stderr_line("[heartbeat] initial token rejected (401); reconnecting for fresh credentials");
    conn.close_ws();
    return FirstBeat::refused;
  }
  if (resp.status >= 400) throw std::runtime_error("HTTP " + std::to_string(resp.status));
  const ordered_json& answer = answer_object(data);
  auto it = answer.find("next_heartbeat_token");
  if (it != answer.end() && common::py_truthy(*it)) {
    conn.set_heartbeat_token(it->is_string() ? it->get<std::string>() : it->dump());
  }
  return FirstBeat::confirmed;
}

void _initial_heartbeat_and_start(const std::shared_ptr<ProviderConnection>& conn) {
  if (!conn || conn->backend_url.empty() || conn->heartbeat_token().empty()) return;
  std::string failure;
  try {
    if (first_beat(*conn) == FirstBeat::refused) return;
  } catch (const cloud::NetCancelledError&) {
    return;  // the connection's teardown cut it short: nothing to confirm now
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!failure.empty()) {
    conn->close_state->fatal = true;
    common::write_stderr_line("[heartbeat] initial heartbeat failed: " + failure);
    common::_emit_error("HeartbeatError", HEARTBEAT_FAILED_MESSAGE);
    conn->close_ws();
    return;
  }
  // A teardown that began while the request ran wants no periodic heartbeat.
  if (conn->hb_stop_event->is_set()) return;
  const std::string token = conn->heartbeat_token();
  if (token.empty()) return;
  auto thread = common::start_background_thread("heartbeat", [conn, token] {
    cloud::heartbeat_loop(conn->backend_url, token, [conn] { conn->close_ws(); }, *conn->hb_stop_event,
                          conn->close_state);
  });
  conn->set_hb_thread(thread);
}

std::shared_ptr<common::BackgroundThread> launch_first_heartbeat(const std::shared_ptr<ProviderConnection>& conn) {
  if (!conn || conn->backend_url.empty() || conn->heartbeat_token().empty()) return nullptr;
  return common::start_background_thread("heartbeat-first", [conn] { _initial_heartbeat_and_start(conn); });
}

}  // namespace tirsano::modes
