#include "audio/audio_device_matching.h"

#include <unicode/uchar.h>

#include <utility>

#include "audio/mac_audio_backend.h"
#include "common/text.h"

namespace tirsano::audio {
namespace {

constexpr char32_t kReplacement = U'\uFFFD';

bool is_decimal_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

}  // namespace

std::string _normalize_device_name(const std::string& value) {
  std::string out;
  for (const auto& piece : common::split_ws(common::to_lower(value))) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string _without_endpoint_number(const std::string& name) {
  std::u32string s = common::utf8_decode(name);
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == U'(') {
      std::size_t j = i + 1;
      while (j < s.size() && is_decimal_digit(s[j])) ++j;
      if (j > i + 1 && j < s.size() && s[j] == U'-') {
        ++j;
        while (j < s.size() && common::is_space(s[j])) ++j;
        out += U'(';
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return common::utf8_encode(out);
}

std::string _garbled_key(const std::string& name) {
  std::u32string out;
  bool in_run = false;
  for (char32_t c : common::utf8_decode(name)) {
    if (c > 0x7F) {
      if (!in_run) out += kReplacement;
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return common::utf8_encode(out);
}

const DeviceInfo* best_device_match(const std::vector<DeviceInfo>& devices, const std::string& target) {
  const std::string target_text = _normalize_device_name(target);
  if (target_text.empty()) return nullptr;

  std::vector<std::pair<const DeviceInfo*, std::string>> named;
  for (const auto& d : devices) {
    std::string n = _normalize_device_name(d.name);
    if (!n.empty()) named.emplace_back(&d, std::move(n));
  }
  for (const auto& [d, n] : named)
    if (n == target_text) return d;

  const std::string target_plain = _without_endpoint_number(target_text);
  std::vector<std::pair<const DeviceInfo*, std::string>> plain;
  for (const auto& [d, n] : named) plain.emplace_back(d, _without_endpoint_number(n));
  for (const auto& [d, n] : plain)
    if (n == target_plain) return d;

  std::u32string target_cps = common::utf8_decode(target_plain);
  if (target_cps.find(kReplacement) != std::u32string::npos) {
    std::u32string head = target_cps.substr(0, target_cps.find(U'('));
    bool has_letter = false;
    for (char32_t c : head) has_letter = has_letter || (c >= U'a' && c <= U'z');
    if (!has_letter) return nullptr;
    const std::string key = _garbled_key(target_plain);
    const DeviceInfo* only = nullptr;
    int count = 0;
    for (const auto& [d, n] : plain) {
      if (_garbled_key(n) == key) {
        only = d;
        ++count;
      }
    }
    return count == 1 ? only : nullptr;
  }

  const DeviceInfo* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [d, n] : plain) {
    if (!common::contains(n, target_plain) && !common::contains(target_plain, n)) continue;
    std::size_t len = common::codepoint_length(n);
    if (!best || len > best_len) {
      best = d;
      best_len = len;
    }
  }
  return best;
}

const DeviceInfo* loopback_for_output(const std::vector<DeviceInfo>& loopbacks, const std::string& output_name) {
  const std::string own = output_name + LOOPBACK_SUFFIX;
  for (const auto& entry : loopbacks)
    if (entry.name == own) return &entry;
  for (const auto& entry : loopbacks)
    if (common::contains(entry.name, output_name)) return &entry;
  return nullptr;
}

}  // namespace tirsano::audio
