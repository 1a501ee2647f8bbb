#include "modes/condensed_log.h"

#include <algorithm>

#include "common/py_text.h"

namespace tirsano::modes {

ordered_json _condense_token(const ordered_json& t) {
  if (!t.is_object()) return t;
  ordered_json out = ordered_json::object();
  static const std::pair<const char*, const char*> kKeys[] = {
      {"text", "t"}, {"start_ms", "s"}, {"end_ms", "e"}, {"speaker", "k"}, {"language", "l"}};
  for (const auto& [source, short_key] : kKeys) {
    auto it = t.find(source);
    if (it != t.end()) out[short_key] = *it;
  }
  if (auto it = t.find("is_final"); it != t.end()) out["f"] = common::py_truthy(*it) ? 1 : 0;
  if (auto it = t.find("confidence"); it != t.end()) out["c"] = *it;
  return out;
}

LogClock log_clock(const TokenTiming& timing) {
  LogClock clock;
  clock.active = timing.clock_path();
  clock.decoder_bias_ms = timing.decoder_bias_ms();
  if (clock.active) clock.base_ms = timing.session_base_ms();
  return clock;
}

std::size_t unchanged_prefix(const ordered_json& last_logged_tokens, const ordered_json& current) {
  if (!last_logged_tokens.is_array() || !current.is_array()) return 0;
  const std::size_t min_len = std::min(current.size(), last_logged_tokens.size());
  std::size_t prefix = 0;
  while (prefix < min_len && current[prefix] == last_logged_tokens[prefix]) ++prefix;
  return prefix;
}

bool append_log_line(std::ostream& out, const ordered_json& record) {
  out << common::dumps_line(record) << '\n';
  if (out) return true;
  out.clear();
  return false;
}

void log_token_record(std::ostream& out, const std::function<ordered_json()>& build, const ordered_json& adj_tokens,
                      ordered_json& last_logged_tokens) {
  try {
    if (!append_log_line(out, build())) return;
    last_logged_tokens = adj_tokens.is_array() ? adj_tokens : ordered_json::array();
  } catch (...) {
  }
}

ordered_json build_condensed_record(const ordered_json& res, const ordered_json& adj_tokens,
                                    const std::optional<LogClock>& clock,
                                    const ordered_json& last_logged_tokens) {
  const ordered_json& current = adj_tokens.is_array() ? adj_tokens : ordered_json::array();
  const std::size_t prefix = unchanged_prefix(last_logged_tokens, current);

  ordered_json record = ordered_json::object();
  if (clock) {
    ordered_json m = ordered_json::object();
    m["a"] = clock->active ? 1 : 0;
    m["d"] = clock->decoder_bias_ms ? ordered_json(*clock->decoder_bias_ms) : ordered_json(nullptr);
    m["b"] = clock->base_ms ? ordered_json(*clock->base_ms) : ordered_json(nullptr);
    record["m"] = std::move(m);
  }
  record["p"] = prefix;
  ordered_json rest = ordered_json::array();
  for (std::size_t i = prefix; i < current.size(); ++i) rest.push_back(_condense_token(current[i]));
  record["s"] = std::move(rest);
  if (res.is_object()) {
    for (const auto& [key, value] : res.items()) {
      if (key == "tokens" || key == "mta") continue;
      if (key == "final_audio_proc_ms") {
        record["fa"] = value;
      } else if (key == "total_audio_proc_ms") {
        record["ta"] = value;
      } else {
        record[key] = value;
      }
    }
  }
  return record;
}

void write_condensed_record(std::ostream& out, const ordered_json& res, const ordered_json& adj_tokens,
                            const std::optional<LogClock>& clock, ordered_json& last_logged_tokens) {
  log_token_record(
      out, [&] { return build_condensed_record(res, adj_tokens, clock, last_logged_tokens); }, adj_tokens,
      last_logged_tokens);
}

}  // namespace tirsano::modes
