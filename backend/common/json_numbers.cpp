#include "common/json_numbers.h"

#include <cmath>
#include <limits>

#include "common/saturating.h"

namespace tirsano::common {

bool is_json_number(const ordered_json& v) { return v.is_number(); }

double as_double(const ordered_json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return 0.0;
}

std::int64_t trunc_int(const ordered_json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

namespace {
bool both_integral(const ordered_json& a, const ordered_json& b) {
  return !a.is_number_float() && !b.is_number_float();
}
}  // namespace

ordered_json num_add(const ordered_json& a, const ordered_json& b) {
  if (both_integral(a, b)) return saturating_add(trunc_int(a), trunc_int(b));
  return as_double(a) + as_double(b);
}

ordered_json num_sub(const ordered_json& a, const ordered_json& b) {
  if (both_integral(a, b)) return saturating_sub(trunc_int(a), trunc_int(b));
  return as_double(a) - as_double(b);
}

bool num_less(const ordered_json& a, const ordered_json& b) {
  if (both_integral(a, b)) return trunc_int(a) < trunc_int(b);
  return as_double(a) < as_double(b);
}

ordered_json num_max(const ordered_json& a, const ordered_json& b) { return num_less(a, b) ? b : a; }

}  // namespace tirsano::common
