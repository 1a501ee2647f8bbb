#include "common/json_verbatim.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tirsano::common {
namespace {

std::optional<unsigned> hex4_at(std::string_view t, std::size_t i) {
  if (i + 4 > t.size()) return std::nullopt;
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(t.data() + i, t.data() + i + 4, v, 16);
  if (ec != std::errc() || end != t.data() + i + 4) return std::nullopt;
  return v;
}

bool is_surrogate(unsigned v) { return v >= 0xD800 && v <= 0xDFFF; }
bool is_high_surrogate(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether `token` is one whole JSON number, and whether it is an integer.
bool is_json_number_token(std::string_view token, bool& integral) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  integral = true;
  if (i < token.size() && token[i] == '.') {
    ++i;
    integral = false;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    integral = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// Whether the reader's number types give `token` back as written: an
// integer within 64 bits (but not "-0"), a real within the double range.
bool held_exactly(std::string_view token, bool integral) {
  if (!integral) return std::isfinite(std::strtod(std::string(token).c_str(), nullptr));
  if (token == "-0") return false;
  const char* end = token.data() + token.size();
  std::from_chars_result result{};
  if (token.front() == '-') {
    std::int64_t v = 0;
    result = std::from_chars(token.data(), end, v);
  } else {
    std::uint64_t v = 0;
    result = std::from_chars(token.data(), end, v);
  }
  return result.ec == std::errc() && result.ptr == end;
}

// What becomes of a lone surrogate escape: a mark for the unmarking reader
// (which needs every backslash of the value doubled), or "\ufffd".
enum class LoneSurrogate { mark, replace };

// Copies the string that opens at `i`, its lone surrogate escapes handled
// as `lone` says (`changed` set when there was one); returns the position
// after it. What is not well formed is copied for the reader to refuse.
std::size_t copy_string(std::string_view t, std::size_t i, std::string& out, bool& changed, LoneSurrogate lone) {
  out += t[i++];
  while (i < t.size()) {
    const std::size_t plain_end = t.find_first_of("\"\\", i);
    if (plain_end == std::string_view::npos) {
      out.append(t.substr(i));
      return t.size();
    }
    out.append(t.substr(i, plain_end - i));
    i = plain_end;
    if (t[i] == '"') {
      out += '"';
      return i + 1;
    }
    if (i + 1 >= t.size()) {
      out += '\\';
      return t.size();
    }
    const char escaped = t[i + 1];
    const std::optional<unsigned> unit = escaped == 'u' ? hex4_at(t, i + 2) : std::nullopt;
    if (lone == LoneSurrogate::mark && (escaped == '\\' || unit == 0x5Cu)) {
      out += "\\\\\\\\";
      i += escaped == '\\' ? 2 : 6;
    } else if (unit && is_high_surrogate(*unit) && t.substr(i + 6, 2) == "\\u" && hex4_at(t, i + 8) &&
               is_low_surrogate(*hex4_at(t, i + 8))) {
      out.append(t.substr(i, 12));
      i += 12;
    } else if (unit && is_surrogate(*unit)) {
      if (lone == LoneSurrogate::mark) {
        out += "\\\\";
        out.append(t.substr(i + 1, 5));
      } else {
        out += "\\ufffd";
      }
      changed = true;
      i += 6;
    } else {
      const std::size_t n = unit ? 6 : 2;
      out.append(t.substr(i, n));
      i += n;
    }
  }
  return i;
}

void append_three_byte_surrogate(std::string& out, unsigned unit) {
  out += static_cast<char>(0xE0 | (unit >> 12));
  out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (unit & 0x3F));
}

// A string as read from marked text, its marks undone.
std::string unmark(const std::string& s) {
  std::size_t at = s.find('\\');
  if (at == std::string::npos) return s;
  std::string out(s, 0, at);
  while (at < s.size()) {
    const std::size_t next = s.find('\\', at);
    if (next == std::string::npos) {
      out.append(s, at);
      break;
    }
    out.append(s, at, next - at);
    if (next + 1 < s.size() && s[next + 1] == '\\') {
      out += '\\';
      at = next + 2;
    } else if (const auto unit = s[next + 1] == 'u' ? hex4_at(s, next + 2) : std::nullopt) {
      append_three_byte_surrogate(out, *unit);
      at = next + 6;
    } else {
      out += '\\';
      at = next + 1;
    }
  }
  return out;
}

constexpr std::string_view NUMBER_MARK = "\\#";

// Builds the value from what the reader reports about marked text.
class UnmarkingBuilder {
 public:
  explicit UnmarkingBuilder(ordered_json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(std::int64_t v) { return put(v); }
  bool number_unsigned(std::uint64_t v) { return put(v); }
  bool number_float(double v, const std::string&) { return put(v); }
  bool binary(ordered_json::binary_t& v) { return put(ordered_json::binary(std::move(v))); }
  bool string(std::string& s) {
    if (std::string_view(s).starts_with(NUMBER_MARK)) return put(json_number_text(s.substr(NUMBER_MARK.size())));
    return put(unmark(s));
  }
  bool start_object(std::size_t) { return open(ordered_json::object()); }
  bool start_array(std::size_t) { return open(ordered_json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // Only a number the marking took for a value can read as this.
    if (std::string_view(k).starts_with(NUMBER_MARK)) {
      throw ordered_json::parse_error::create(101, 0, "syntax error while parsing object key - a number", nullptr);
    }
    key_ = unmark(k);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  bool put(ordered_json v) {
    place(std::move(v));
    return true;
  }
  ordered_json* place(ordered_json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    ordered_json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(v));
      return &container.back();
    }
    // A repeated key keeps its first place and takes the last value, as
    // the plain reader does.
    ordered_json& member = container[key_];
    member = std::move(v);
    return &member;
  }
  bool open(ordered_json v) {
    open_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  ordered_json& root_;
  std::vector<ordered_json*> open_;
  std::string key_;
};

}  // namespace

std::optional<std::string> mark_verbatim_parts(std::string_view t) {
  std::string out;
  out.reserve(t.size() + t.size() / 8);
  bool marked = false;
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '"') {
      i = copy_string(t, i, out, marked, LoneSurrogate::mark);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < t.size() && is_number_char(t[end])) ++end;
      const std::string_view token = t.substr(i, end - i);
      bool integral = false;
      if (is_json_number_token(token, integral) && !held_exactly(token, integral)) {
        out += "\"\\\\#";  // NUMBER_MARK in a string, escaped
        out.append(token);
        out += '"';
        marked = true;
      } else {
        out.append(token);
      }
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  if (!marked) return std::nullopt;
  return out;
}

std::optional<std::string> replace_lone_surrogates(std::string_view t) {
  // Most text holds no "\uD800"-"\uDFFF" at all: not copied.
  bool candidate = false;
  for (std::size_t at = t.find("\\u"); at != std::string_view::npos && !candidate; at = t.find("\\u", at + 1))
    candidate = at + 2 < t.size() && (t[at + 2] == 'd' || t[at + 2] == 'D');
  if (!candidate) return std::nullopt;
  std::string out;
  out.reserve(t.size());
  bool replaced = false;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '"') {
      i = copy_string(t, i, out, replaced, LoneSurrogate::replace);
    } else {
      const std::size_t next = std::min(t.find('"', i), t.size());
      out.append(t.substr(i, next - i));
      i = next;
    }
  }
  if (!replaced) return std::nullopt;
  return out;
}

ordered_json read_marked_json(const std::string& marked) {
  ordered_json value;
  UnmarkingBuilder builder(value);
  ordered_json::sax_parse(marked, &builder);
  return value;
}

}  // namespace tirsano::common
