#include "cloud/cloud_answers.h"

#include "common/json_parse.h"
#include "common/output.h"
#include "common/py_text.h"
#include "common/text.h"

namespace tirsano::cloud {

common::ordered_json make_error_event(const std::string& code, const std::string& message) {
  common::ordered_json event;
  event["error"] = code;
  event["message"] = message;
  return event;
}

std::optional<common::ordered_json> parse_json_body(const std::string& body) {
  if (body.empty()) return std::nullopt;
  return common::try_parse_outside_json(common::utf8_sanitize(body));
}


std::optional<common::ordered_json> answer_detail(const std::optional<common::ordered_json>& data) {
  if (!data || !data->is_object()) return std::nullopt;
  auto it = data->find("detail");
  if (it == data->end() || !common::py_truthy(*it)) return std::nullopt;
  return *it;
}

std::string detail_text(const common::ordered_json& detail) {
  if (detail.is_string()) return detail.get<std::string>();
  return common::dumps_line(detail);
}

bool names_account_blocked(const std::optional<common::ordered_json>& detail) {
  return detail && common::contains(detail_text(*detail), "AccountBlocked");
}

void emit_heartbeat_forbidden(const std::optional<common::ordered_json>& data) {
  if (names_account_blocked(answer_detail(data)))
    common::_emit_error("AccountBlocked", ACCOUNT_BLOCKED_MESSAGE);
  else
    common::_emit_error("HeartbeatError", HEARTBEAT_REFUSED_MESSAGE);
}

}  // namespace tirsano::cloud
