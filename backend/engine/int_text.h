#pragma once
// Whole numbers typed by people or sent by peers: white space around, an
// optional sign, ASCII decimal digits and nothing else.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tirsano::engine {

enum class IntOverflow { none_value, saturate };

// None for anything else ("", "1.5", "12 34", "0x1f", "1e3"). A number beyond
// the 64-bit range gives none, or the nearest limit with `saturate`.
std::optional<std::int64_t> parse_whole_number(std::string_view text, IntOverflow overflow);

}  // namespace tirsano::engine
