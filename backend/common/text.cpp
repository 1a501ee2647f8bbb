#include "common/text.h"

#include <algorithm>
#include <utility>

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace tirsano::common {

char32_t utf8_next(std::string_view s, std::size_t i, std::size_t& length) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char b = p[i];
  if (b < 0x80) {
    length = 1;
    return b;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2; cp = b & 0x1F; min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3; cp = b & 0x0F; min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4; cp = b & 0x07; min = 0x10000;
  } else {
    length = 1;
    return U'\uFFFD';
  }
  std::size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= n || (p[i + k] & 0xC0) != 0x80) break;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    // The maximal invalid prefix is one replacement.
    length = k < len ? k : 1;
    return U'\uFFFD';
  }
  length = len;
  return cp;
}

void utf8_append(std::string& out, char32_t c) {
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

namespace {

// Appends s[from, to) with each invalid sequence replaced. A valid sequence
// re-encodes to its own bytes, so those are copied as they stand.
void append_sanitized(std::string& out, std::string_view s, std::size_t from, std::size_t to) {
  std::size_t i = from;
  while (i < to) {
    std::size_t clean = i;
    while (clean < to && static_cast<unsigned char>(s[clean]) < 0x80) ++clean;
    out.append(s.data() + i, clean - i);
    i = clean;
    if (i >= to) break;
    std::size_t len;
    const char32_t c = utf8_next(s, i, len);
    // A replacement, or a U+FFFD as written: the same three bytes.
    if (c == U'\uFFFD') {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
}

// The byte range of `s` left after trimming white space from the chosen ends.
std::pair<std::size_t, std::size_t> trimmed_range(std::string_view s, bool left, bool right) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (is_space(utf8_next(s, i, len))) continue;
    if (!seen) begin = i;
    seen = true;
    end = i + len;
  }
  if (!seen) return {0, 0};
  return {left ? begin : 0, right ? end : s.size()};
}

std::string sanitized_range(std::string_view s, std::pair<std::size_t, std::size_t> range) {
  std::string out;
  out.reserve(range.second - range.first);
  append_sanitized(out, s, range.first, range.second);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      len = 1;
      continue;
    }
    // U+FFFD itself is valid; a replacement of bad bytes is not.
    if (utf8_next(s, i, len) == U'\uFFFD' && s.compare(i, len, "\xEF\xBF\xBD") != 0) return false;
  }
  return true;
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) out += utf8_next(s, i, len);
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

std::string utf8_sanitize(std::string_view s) { return sanitized_range(s, {0, s.size()}); }

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_all_space(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len)
    if (!is_space(utf8_next(s, i, len))) return false;
  return true;
}

std::string trim(std::string_view s) { return sanitized_range(s, trimmed_range(s, true, true)); }
std::string trim_left(std::string_view s) { return sanitized_range(s, trimmed_range(s, true, false)); }
std::string trim_right(std::string_view s) { return sanitized_range(s, trimmed_range(s, false, true)); }

namespace {

// Calls word(begin, end) for each run of non-space code points, in order.
template <class Word>
void for_each_word(std::string_view s, Word word) {
  std::size_t begin = 0;
  bool in_word = false;
  std::size_t i = 0;
  for (std::size_t len = 0; i < s.size(); i += len) {
    const bool space = is_space(utf8_next(s, i, len));
    if (space && in_word) word(begin, i);
    if (!space && !in_word) begin = i;
    in_word = !space;
  }
  if (in_word) word(begin, i);
}

}  // namespace

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  for_each_word(s, [&](std::size_t begin, std::size_t end) { out.push_back(sanitized_range(s, {begin, end})); });
  return out;
}

std::string collapse_ws(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_word(s, [&](std::size_t begin, std::size_t end) {
    if (!out.empty()) out += ' ';
    append_sanitized(out, s, begin, end);
  });
  return out;
}

std::size_t codepoint_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len, ++n) utf8_next(s, i, len);
  return n;
}

namespace {

// The byte offset after the first `n` code points of `s`.
std::size_t codepoint_offset(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t len = 0; i < s.size() && n > 0; i += len, --n) utf8_next(s, i, len);
  return i;
}

}  // namespace

std::string codepoint_prefix(std::string_view s, std::size_t n) {
  return sanitized_range(s, {0, codepoint_offset(s, n)});
}

std::string codepoint_suffix(std::string_view s, std::size_t n) {
  const std::size_t total = codepoint_length(s);
  return sanitized_range(s, {total > n ? codepoint_offset(s, total - n) : 0, s.size()});
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) n += utf8_next(s, i, len) > 0xFFFF ? 2 : 1;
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

std::string_view skip_utf8_bom(std::string_view s) {
  return starts_with(s, "\xEF\xBB\xBF") ? s.substr(3) : s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace tirsano::common
