#include "arguments.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace tirsano::audio_tap {

std::optional<std::string> option_value(const std::vector<std::string>& arguments, const std::string& name) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != name) continue;
    if (i + 1 >= arguments.size()) return std::nullopt;
    return arguments[i + 1];
  }
  return std::nullopt;
}

std::optional<double> parse_rate_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  switch (text.front()) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return std::nullopt;
    default: break;
  }
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = strtod_l(begin, &end, c_locale);
  // An embedded NUL also leaves text unconsumed.
  if (end != begin + text.size() || end == begin) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_channels_text(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(text[i] - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<CaptureOptions> parse_capture_options(const std::vector<std::string>& arguments) {
  double rate = parse_rate_text(option_value(arguments, "--rate").value_or("48000")).value_or(0.0);
  auto channels = parse_channels_text(option_value(arguments, "--channels").value_or("2"));
  // NaN fails both comparisons.
  if (!channels || !(rate >= 8000.0 && rate <= 192000.0) || (*channels != 1 && *channels != 2)) return std::nullopt;
  return CaptureOptions{rate, *channels};
}

}  // namespace tirsano::audio_tap
