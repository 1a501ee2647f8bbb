#include "engine/save_tokens.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/py_text.h"
#include "engine/end_token.h"

namespace tirsano::engine {
namespace {

using common::member_or_null;
using value_t = ordered_json::value_t;

// One number form per value, so 1000, 1000u and 1000.0 make the same key.
ordered_json canonical_number(const ordered_json& v) {
  if (v.type() == value_t::number_unsigned) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return v;
  }
  if (v.type() == value_t::number_float) {
    const double d = v.get<double>();
    // Never in parsed JSON; tagged so they cannot collide with a text.
    if (std::isnan(d)) return ordered_json::object({{"\x01nan", ordered_json::array()}});
    if (std::isinf(d)) return ordered_json::object({{"\x01inf", d > 0}});
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
    if (d == std::trunc(d) && d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
  }
  return v;
}

constexpr std::array<const char*, 5> kKeyFields = {"start_ms", "end_ms", "text", "speaker", "language"};

// The first `fields` members of the token's key: all five, or just the times.
std::string token_key(const ordered_json& token, std::size_t fields = kKeyFields.size()) {
  ordered_json key = ordered_json::array();
  for (std::size_t f = 0; f < fields; ++f) {
    const char* name = kKeyFields[f];
    const ordered_json& v = member_or_null(token, name);
    if (v.is_number()) {
      key.push_back(canonical_number(v));
    } else if (v.is_structured()) {
      // Lists and maps are not what the provider sends here; a bounded text
      // form keeps the key cheap and safe for any nesting.
      key.push_back(ordered_json::object({{"\x01repr", common::py_repr(v)}}));
    } else {
      key.push_back(v);
    }
  }
  return key.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// end_ms truncated toward zero; none when it is not a number or has no
// integer value. Values beyond the int64 range (some 290 million years of
// milliseconds) saturate, which keeps every comparison that can matter exact.
std::optional<std::int64_t> truncated_end(const ordered_json& token) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const ordered_json& v = member_or_null(token, "end_ms");
  switch (v.type()) {
    case value_t::number_integer: return v.get<std::int64_t>();
    case value_t::number_unsigned: return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), kMax));
    case value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      const double t = std::trunc(d);
      if (t >= 9223372036854775808.0) return kMax;
      if (t < -9223372036854775808.0) return kMin;
      return static_cast<std::int64_t>(t);
    }
    default: return std::nullopt;
  }
}

}  // namespace

ordered_json build_save_tokens_with_live_tail(ordered_json finalized_tokens,
                                              const ordered_json& latest_non_final_tokens) {
  ordered_json save_tokens =
      finalized_tokens.is_array() ? std::move(finalized_tokens) : ordered_json::array();

  ordered_json tail = ordered_json::array();
  if (latest_non_final_tokens.is_array()) {
    for (const auto& token : latest_non_final_tokens) {
      if (!token.is_object()) continue;
      if (is_end_token(token)) continue;
      tail.push_back(token);
    }
  }
  if (tail.empty()) return save_tokens;

  // A tail token repeats a final only when their times agree, so only such
  // finals get a whole key: the others' texts (a session's worth) are never
  // copied into keys.
  std::unordered_set<std::string> tail_times;
  for (const auto& token : tail) tail_times.insert(token_key(token, 2));
  std::optional<std::int64_t> last_final_end;
  std::unordered_set<std::string> seen;
  for (const auto& token : save_tokens) {
    if (!token.is_object()) continue;
    if (auto end = truncated_end(token)) {
      const std::int64_t value = last_final_end ? std::max(*last_final_end, *end) : *end;
      last_final_end = std::max<std::int64_t>(0, value);
    }
    if (tail_times.count(token_key(token, 2))) seen.insert(token_key(token));
  }

  for (auto& copy : tail) {
    std::string key = token_key(copy);
    if (seen.count(key)) continue;
    if (last_final_end) {
      auto end = truncated_end(copy);
      if (end && *end <= *last_final_end) continue;
    }
    copy["is_final"] = true;
    save_tokens.push_back(std::move(copy));
    seen.insert(std::move(key));
  }
  return save_tokens;
}

}  // namespace tirsano::engine
