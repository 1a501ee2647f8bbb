#include "tap_output.h"

#include <cerrno>
#include <cmath>
#include <unistd.h>

namespace tirsano::audio_tap {
namespace {

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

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

void log(const std::string& message) { (void)write_all(2, "[audio-tap] " + message + "\n"); }

void print_json(const common::ordered_json& object, int fd) {
  std::string text;
  try {
    text = common::dumps_tap(integral_floats_as_integers(object));
  } catch (...) {
    return;
  }
  if (write_all(fd, text)) (void)write_all(fd, "\n");
}

}  // namespace tirsano::audio_tap
