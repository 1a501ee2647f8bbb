#include "common/text.h"

#include <algorithm>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace tirsano::common {

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out += static_cast<char32_t>(b);
      ++i;
      continue;
    }
    int len;
    char32_t cp;
    char32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2; cp = b & 0x1F; min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3; cp = b & 0x0F; min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4; cp = b & 0x07; min = 0x10000;
    } else {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    int k = 1;
    for (; k < len; ++k) {
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) break;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Consume the maximal invalid prefix as one replacement.
      out += U'\uFFFD';
      i += (k < len) ? static_cast<size_t>(k) : 1;
      continue;
    }
    out += cp;
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string utf8_sanitize(std::string_view s) { return utf8_encode(utf8_decode(s)); }

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {
std::u32string_view trim_view(std::u32string_view u, bool left, bool right) {
  size_t b = 0, e = u.size();
  if (left)
    while (b < e && is_space(u[b])) ++b;
  if (right)
    while (e > b && is_space(u[e - 1])) --e;
  return u.substr(b, e - b);
}
}  // namespace

std::string trim(std::string_view s) {
  auto u = utf8_decode(s);
  return utf8_encode(trim_view(u, true, true));
}
std::string trim_left(std::string_view s) {
  auto u = utf8_decode(s);
  return utf8_encode(trim_view(u, true, false));
}
std::string trim_right(std::string_view s) {
  auto u = utf8_decode(s);
  return utf8_encode(trim_view(u, false, true));
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::u32string cur;
  for (char32_t c : utf8_decode(s)) {
    if (is_space(c)) {
      if (!cur.empty()) out.push_back(utf8_encode(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(utf8_encode(cur));
  return out;
}

std::string collapse_ws(std::string_view s) {
  std::string out;
  for (const auto& w : split_ws(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::size_t codepoint_length(std::string_view s) { return utf8_decode(s).size(); }

std::string codepoint_prefix(std::string_view s, std::size_t n) {
  auto u = utf8_decode(s);
  if (u.size() > n) u.resize(n);
  return utf8_encode(u);
}

std::string codepoint_suffix(std::string_view s, std::size_t n) {
  auto u = utf8_decode(s);
  if (u.size() > n) u.erase(0, u.size() - n);
  return utf8_encode(u);
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (char32_t c : utf8_decode(s)) n += c > 0xFFFF ? 2 : 1;
  return n;
}

std::string to_lower(std::string_view s) {
  // Plain ASCII lowers the same in the root locale; spare it the ICU round trip.
  if (std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string clean = utf8_sanitize(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(clean);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string case_fold(std::string_view s) {
  std::string clean = utf8_sanitize(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(clean);
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace tirsano::common
