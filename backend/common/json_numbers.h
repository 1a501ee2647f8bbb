#pragma once
// Arithmetic on JSON numbers that keeps the integer/real distinction of the
// values the provider sends: int op int stays an integer, anything with a
// real becomes a real, as the desktop shell's peers compute them.
#include <cstdint>

#include "common/json_output.h"

namespace tirsano::common {

// An integer or a real; never a boolean or a text of digits.
bool is_json_number(const ordered_json& v);
double as_double(const ordered_json& v);
// Truncated toward zero; 0 for anything that is not a number.
std::int64_t trunc_int(const ordered_json& v);

// Integer results beyond the 64-bit range saturate at its ends.
ordered_json num_add(const ordered_json& a, const ordered_json& b);
ordered_json num_sub(const ordered_json& a, const ordered_json& b);
bool num_less(const ordered_json& a, const ordered_json& b);
// The larger of two numbers; `a` on a tie.
ordered_json num_max(const ordered_json& a, const ordered_json& b);

}  // namespace tirsano::common
