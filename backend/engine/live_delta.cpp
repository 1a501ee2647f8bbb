#include "engine/live_delta.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/json_numbers.h"
#include "common/output.h"
#include "common/py_text.h"
#include "engine/end_token.h"
#include "engine/stream_setup.h"

namespace tirsano::engine {

const char* live_delta_kind_name(LiveDeltaKind kind) {
  switch (kind) {
    case LiveDeltaKind::append: return "append";
    case LiveDeltaKind::rebase: return "rebase";
    case LiveDeltaKind::noop: break;
  }
  return "noop";
}

ordered_json live_delta_json(const LiveDelta& delta) {
  ordered_json line = ordered_json::object();
  line["schema"] = LIVE_WIRE_SCHEMA;
  line["kind"] = live_delta_kind_name(delta.kind);
  line["non_final"] = delta.non_final.is_array() ? delta.non_final : ordered_json::array();
  line["live_final_token_total"] = delta.live_final_token_total;
  if (delta.kind == LiveDeltaKind::append) {
    line["finalized_added"] = delta.finalized_added.is_array() ? delta.finalized_added : ordered_json::array();
  } else if (delta.kind == LiveDeltaKind::rebase) {
    line["rebase_from_ms"] = delta.rebase_from_ms;
    line["rebased_finals"] = delta.rebased_finals.is_array() ? delta.rebased_finals : ordered_json::array();
  }
  return line;
}

bool print_live_delta(const LiveDelta& delta) { return common::print_json_line(live_delta_json(delta)); }

LiveDelta process_transcription_tokens(ordered_json tokens, FinalTokenHistory& history) {
  LiveDelta delta;
  if (tokens.is_array()) {
    for (auto& token : tokens) {
      if (!token.is_object()) continue;
      if (common::py_truthy(common::member_or_null(token, "is_final"))) {
        history.append(token);
        delta.finalized_added.push_back(std::move(token));
      } else {
        delta.non_final.push_back(std::move(token));
      }
    }
  }
  if (!delta.finalized_added.empty()) delta.kind = LiveDeltaKind::append;
  delta.live_final_token_total = static_cast<std::int64_t>(history.size());
  return delta;
}

LiveDelta process_translation_tokens(const ordered_json& adj_tokens, FinalTokenHistory& history) {
  LiveDelta delta;
  ordered_json newly_final = ordered_json::array();
  double earliest_new_start = std::numeric_limits<double>::infinity();
  ordered_json earliest_value;  // as sent, so its integer part is exact
  if (adj_tokens.is_array()) {
    for (const auto& token : adj_tokens) {
      if (!token.is_object()) continue;
      if (!common::py_truthy(common::member_or_null(token, "is_final"))) {
        delta.non_final.push_back(token);
        continue;
      }
      // An "<end>" keeps its provider-local time: after a reconnect that lies
      // before every held final, and would cut them all.
      if (auto start = FinalTokenHistory::start_of(token);
          start && *start < earliest_new_start && !is_end_token(token)) {
        earliest_new_start = *start;
        earliest_value = token.at("start_ms");
      }
      newly_final.push_back(token);
    }
  }
  if (!newly_final.empty()) {
    const bool dropped = history.drop_from(earliest_new_start);
    for (const auto& token : newly_final) history.append(token);
    if (dropped) {
      delta.kind = LiveDeltaKind::rebase;
      delta.rebase_from_ms =
          std::isfinite(earliest_new_start) ? ordered_json(common::trunc_int(earliest_value)) : ordered_json(nullptr);
      delta.rebased_finals = std::move(newly_final);
    } else {
      delta.kind = LiveDeltaKind::append;
      delta.finalized_added = std::move(newly_final);
    }
  }
  delta.live_final_token_total = static_cast<std::int64_t>(history.size());
  return delta;
}

}  // namespace tirsano::engine
