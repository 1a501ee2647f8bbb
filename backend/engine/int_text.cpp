#include "engine/int_text.h"

#include <limits>
#include <string>

#include "common/text.h"

namespace tirsano::engine {

std::optional<std::int64_t> parse_whole_number(std::string_view text, IntOverflow overflow) {
  const std::string value = common::trim(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  if (i == value.size()) return std::nullopt;
  // Accumulate toward the sign so the most negative value parses too.
  std::int64_t out = 0;
  bool overflowed = false;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = negative ? -(c - '0') : (c - '0');
    if (!overflowed && (__builtin_mul_overflow(out, 10, &out) || __builtin_add_overflow(out, digit, &out))) {
      overflowed = true;
    }
  }
  if (!overflowed) return out;
  if (overflow == IntOverflow::none_value) return std::nullopt;
  return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace tirsano::engine
