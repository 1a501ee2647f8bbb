#include "modes/raw_translation_log.h"

namespace tirsano::modes {
namespace {

ordered_json record_of(const char* type, ordered_json data) {
  ordered_json record = ordered_json::object();
  record["type"] = type;
  record["data"] = std::move(data);
  return record;
}

ordered_json mta_of(const LogClock& clock) {
  ordered_json mta = ordered_json::object();
  mta["active"] = clock.active;
  mta["decoder_bias_ms"] = clock.decoder_bias_ms ? ordered_json(*clock.decoder_bias_ms) : ordered_json(nullptr);
  mta["base_ms"] = clock.base_ms ? ordered_json(*clock.base_ms) : ordered_json(nullptr);
  return mta;
}

}  // namespace

ordered_json server_record(const ordered_json& res) { return record_of("server", res); }

ordered_json rebased_record(const ordered_json& res, const ordered_json& adj_tokens,
                            const std::optional<LogClock>& clock, const ordered_json& last_logged_tokens) {
  ordered_json data = ordered_json::object();
  if (res.is_object()) {
    for (const auto& [key, value] : res.items()) data[key] = key == "tokens" ? ordered_json(nullptr) : value;
  }
  data["tokens"] = nullptr;
  if (clock) data["mta"] = mta_of(*clock);
  const ordered_json& current = adj_tokens.is_array() ? adj_tokens : ordered_json::array();
  const std::size_t prefix = unchanged_prefix(last_logged_tokens, current);
  data["tokens_prefix_len"] = prefix;
  ordered_json suffix = ordered_json::array();
  for (std::size_t i = prefix; i < current.size(); ++i) suffix.push_back(current[i]);
  data["tokens_suffix"] = std::move(suffix);
  return record_of("rebased", std::move(data));
}

void write_server_record(std::ostream& out, const ordered_json& res) {
  try {
    (void)append_log_line(out, server_record(res));
  } catch (...) {
  }
}

void write_rebased_record(std::ostream& out, const ordered_json& res, const ordered_json& adj_tokens,
                          const std::optional<LogClock>& clock, ordered_json& last_logged_tokens) {
  log_token_record(
      out, [&] { return rebased_record(res, adj_tokens, clock, last_logged_tokens); }, adj_tokens,
      last_logged_tokens);
}

}  // namespace tirsano::modes
