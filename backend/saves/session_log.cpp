#include "saves/session_log.h"

#include <stdexcept>

#include "common/py_text.h"

namespace tirsano::saves {

void for_each_log_token(const ordered_json& log, bool null_log_is_empty,
                        const std::function<void(const ordered_json&)>& visit) {
  if (log.is_null() && null_log_is_empty) return;
  if (!log.is_array()) throw std::invalid_argument("session log is not a list");
  for (const auto& message : log) {
    if (!message.is_object()) throw std::invalid_argument("session log message is not a map");
    auto it = message.find("tokens");
    if (it == message.end()) continue;
    if (!it->is_array()) throw std::invalid_argument("session log tokens are not a list");
    for (const auto& token : *it) visit(token);
  }
}

bool log_has_active_audio_clock(const ordered_json& log) {
  if (!log.is_array()) return false;
  for (const auto& message : log) {
    if (!message.is_object()) continue;
    const auto& mta = common::member_or_null(message, "mta");
    if (mta.is_object() && common::py_truthy(common::member_or_null(mta, "active"))) return true;
  }
  return false;
}

}  // namespace tirsano::saves
