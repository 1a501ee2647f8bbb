#include "engine/speaker_numbering.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "common/text.h"

namespace tirsano::engine {
namespace {

std::optional<std::int64_t> parse_digits(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::int64_t _offset_speaker_number(ordered_json& token, std::int64_t speaker_number_offset,
                                    std::int64_t highest_speaker_number) {
  if (!token.is_object()) return highest_speaker_number;
  auto it = token.find("speaker");
  if (it == token.end()) return highest_speaker_number;

  std::int64_t speaker_number = 0;
  bool as_text = false;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    speaker_number = it->get<std::int64_t>();
  } else if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return highest_speaker_number;
    speaker_number = static_cast<std::int64_t>(u);
  } else if (it->is_string()) {
    auto parsed = parse_digits(common::trim(it->get_ref<const std::string&>()));
    if (!parsed) return highest_speaker_number;
    speaker_number = *parsed;
    as_text = true;
  } else {
    return highest_speaker_number;
  }
  if (speaker_number < 1) return highest_speaker_number;

  std::int64_t adjusted = 0;
  if (__builtin_add_overflow(speaker_number, speaker_number_offset, &adjusted)) return highest_speaker_number;
  if (as_text) {
    *it = std::to_string(adjusted);
  } else {
    *it = adjusted;
  }
  return std::max(highest_speaker_number, adjusted);
}

}  // namespace tirsano::engine
