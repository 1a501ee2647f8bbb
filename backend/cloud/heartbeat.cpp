#include "cloud/heartbeat.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "cloud/cloud_answers.h"
#include "cloud/net_client.h"
#include "common/py_text.h"
#include "common/env.h"
#include "common/output.h"

namespace tirsano::cloud {
namespace {

void close_quietly(const CloseConnection& close_ws) {
  try {
    if (close_ws) close_ws();
  } catch (...) {
  }
}

std::chrono::duration<double> seconds(std::int64_t s) { return std::chrono::duration<double>(static_cast<double>(s)); }

BeatEnd beat(const std::string& url, std::string& token, double timeout, const common::Event& stop_event,
             const std::shared_ptr<CloseState>& close_state) {
  common::ordered_json payload;
  payload["heartbeat_token"] = token;
  return read_heartbeat_answer(post_json_happy_eyeballs(url, payload, timeout, &stop_event), token, close_state);
}

}  // namespace

BeatEnd read_heartbeat_answer(const JsonPostResult& resp, std::string& token,
                              const std::shared_ptr<CloseState>& close_state) {
  const int status = resp.status;
  const auto data = parse_json_body(resp.body);
  if (status == 403) {
    if (close_state) close_state->fatal = true;
    emit_heartbeat_forbidden(data);
    return BeatEnd::forbidden;
  }
  if (status == 401) {
    if (close_state) close_state->reconnect = true;
    common::write_stderr_line("[heartbeat] token rejected (401); reconnecting for fresh credentials");
    return BeatEnd::unauthorized;
  }
  if (status >= 400) throw std::runtime_error("HTTP " + std::to_string(status));
  if (data && common::py_truthy(*data) && !data->is_object())
    throw std::runtime_error("Heartbeat response is not a JSON object");
  std::string next_token;
  if (data && data->is_object()) {
    auto it = data->find("next_heartbeat_token");
    if (it != data->end() && it->is_string()) next_token = it->get<std::string>();
  }
  if (next_token.empty()) throw std::runtime_error("Heartbeat response omitted the rotated token");
  token = next_token;
  return BeatEnd::rotated;
}

HeartbeatSettings HeartbeatSettings::from_env() {
  HeartbeatSettings s;
  s.interval_s = std::max<std::int64_t>(1, common::_env_int("TIRSANO_HEARTBEAT_INTERVAL_S", 60));
  s.timeout_s = std::max<std::int64_t>(5, common::_env_int("TIRSANO_HEARTBEAT_TIMEOUT_S", 20));
  s.retry_delay_s = std::max<std::int64_t>(1, common::_env_int("TIRSANO_HEARTBEAT_RETRY_DELAY_S", 15));
  s.max_failures = std::max<std::int64_t>(1, common::_env_int("TIRSANO_HEARTBEAT_MAX_FAILURES", 5));
  return s;
}

void heartbeat_loop(const std::string& backend_url, const std::string& initial_token,
                    const CloseConnection& close_ws, const common::Event& stop_event,
                    const std::shared_ptr<CloseState>& close_state) {
  const HeartbeatSettings settings = HeartbeatSettings::from_env();
  const std::string url = backend_url + "/heartbeat";
  std::string token = initial_token;
  std::int64_t consecutive_failures = 0;
  bool beat_due = false;

  while (!stop_event.is_set()) {
    if (!beat_due) {
      if (stop_event.wait(seconds(settings.interval_s))) return;
      beat_due = true;
    }
    if (stop_event.is_set()) return;

    std::string failure;
    try {
      switch (beat(url, token, static_cast<double>(settings.timeout_s), stop_event, close_state)) {
        case BeatEnd::rotated:
          consecutive_failures = 0;
          beat_due = false;
          continue;
        case BeatEnd::forbidden:
        case BeatEnd::unauthorized:
          close_quietly(close_ws);
          return;
      }
    } catch (const NetCancelledError&) {
      return;  // the stop cut the beat short: as a stop during a wait
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }

    ++consecutive_failures;
    common::write_stderr_line("[heartbeat] failed (" + std::to_string(consecutive_failures) + "/" +
                              std::to_string(settings.max_failures) + "): " + failure);
    if (consecutive_failures >= settings.max_failures) {
      if (close_state) close_state->reconnect = true;
      close_quietly(close_ws);
      return;
    }
    if (stop_event.wait(seconds(settings.retry_delay_s))) return;
  }
}

}  // namespace tirsano::cloud
