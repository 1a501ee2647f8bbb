#include "tap_output.h"

#include <cmath>

#include "common/output.h"

namespace tirsano::audio_tap {
namespace {

common::ordered_json integral_floats_as_integers(const common::ordered_json& value) {
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
    return value;
  }
  if (value.is_object()) {
    common::ordered_json out = common::ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = integral_floats_as_integers(it.value());
    return out;
  }
  if (value.is_array()) {
    common::ordered_json out = common::ordered_json::array();
    for (const auto& item : value) out.push_back(integral_floats_as_integers(item));
    return out;
  }
  return value;
}

}  // namespace

void log(const std::string& message) { (void)common::write_all_fd(2, "[audio-tap] " + message + "\n"); }

void print_json(const common::ordered_json& object, int fd) {
  std::string text;
  try {
    text = common::dumps_tap(integral_floats_as_integers(object));
  } catch (...) {
    return;
  }
  if (common::write_all_fd(fd, text)) (void)common::write_all_fd(fd, "\n");
}

}  // namespace tirsano::audio_tap
