#include "common/json_output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/json_parse.h"
#include "common/text.h"

namespace tirsano::common {
namespace {

// The text being written. With a sink it is handed over in pieces of about
// kPieceBytes, so a saved transcript is never held a second time as text.
constexpr std::size_t kPieceBytes = 64 * 1024;

class Out {
 public:
  explicit Out(const JsonSink* sink = nullptr) : sink_(sink) {}
  Out& operator+=(char c) {
    buf_ += c;
    return *this;
  }
  Out& operator+=(const char* s) {
    buf_ += s;
    return *this;
  }
  Out& operator+=(const std::string& s) {
    buf_ += s;
    return *this;
  }
  void append(const char* s, std::size_t n) { buf_.append(s, n); }
  void append(const std::string& s, std::size_t pos, std::size_t n) { buf_.append(s, pos, n); }
  void append(std::size_t n, char c) { buf_.append(n, c); }
  void append_utf8(char32_t c) { utf8_append(buf_, c); }
  void maybe_hand_over() {
    if (sink_ && buf_.size() >= kPieceBytes) hand_over();
  }
  void hand_over() {
    if (!sink_ || buf_.empty()) return;
    (*sink_)(buf_);
    buf_.clear();
  }
  std::string take() { return std::move(buf_); }

 private:
  const JsonSink* sink_;
  std::string buf_;
};

void append_hex4(Out& out, unsigned v) {
  static constexpr char hex[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', hex[(v >> 12) & 15], hex[(v >> 8) & 15], hex[(v >> 4) & 15], hex[v & 15]};
  out.append(escape, sizeof escape);
}

// Printable ASCII other than the quotation mark, the backslash and "/" is
// written as it stands.
bool is_plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != '/'; }

// A UTF-16 surrogate in its three-byte form (ED A0..BF 80..BF) at `i`: what
// reading a lone surrogate escape verbatim leaves in a string.
std::optional<unsigned> three_byte_surrogate_at(const std::string& s, std::size_t i) {
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xED) return std::nullopt;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return std::nullopt;
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

void append_string(Out& out, const std::string& s, const JsonStyle& st) {
  out += '"';
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    out.maybe_hand_over();
    std::size_t plain = i;
    const std::size_t plain_end = std::min(s.size(), i + kPieceBytes);
    while (plain < plain_end && is_plain_ascii(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s, i, plain - i);
      len = plain - i;
      continue;
    }
    if (st.lone_surrogates_escaped) {
      if (const auto surrogate = three_byte_surrogate_at(s, i)) {
        append_hex4(out, *surrogate);
        len = 3;
        continue;
      }
    }
    const char32_t c = utf8_next(s, i, len);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '/':
        out += st.escape_slash ? "\\/" : "/";
        continue;
      default: break;
    }
    if (c < 0x20) {
      append_hex4(out, c);
    } else if (c < 0x7F) {
      out += static_cast<char>(c);
    } else if (!st.ensure_ascii) {
      out.append_utf8(c);
    } else if (c <= 0xFFFF) {
      append_hex4(out, c);
    } else {
      unsigned v = c - 0x10000;
      append_hex4(out, 0xD800 + (v >> 10));
      append_hex4(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

template <class J>
bool holds_number_text(const J& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == JSON_NUMBER_TEXT_SUBTYPE;
}

template <class J>
void write_value(Out& out, const J& v, const JsonStyle& st, int level);

void newline(Out& out, const JsonStyle& st, int level) {
  out += '\n';
  out.append(static_cast<size_t>(st.indent * level), ' ');
}

// Deeper values come only from hostile input; refusing them keeps the
// recursive writer off the end of the stack.
constexpr int kMaxDepth = 1000;
// Anything read from outside, even wrapped in a record or two of our own,
// must stay writable: the saves-list writer, for one, relies on it.
static_assert(MAX_JSON_DEPTH + 16 <= kMaxDepth);

template <class J>
void write_value(Out& out, const J& v, const JsonStyle& st, int level) {
  using nlohmann::detail::value_t;
  if (level > kMaxDepth) throw std::length_error("JSON value nested too deeply to write");
  const bool pretty = st.indent >= 0;
  const std::string item_sep = pretty ? "," : st.item_separator;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case value_t::number_float: {
      double d = v.template get<double>();
      if (std::isfinite(d)) {
        out += py_float_repr(d);
      } else if (!st.nan_literals) {
        out += "null";
      } else if (std::isnan(d)) {
        out += "NaN";
      } else {
        out += d > 0 ? "Infinity" : "-Infinity";
      }
      return;
    }
    case value_t::string:
      append_string(out, v.template get_ref<const std::string&>(), st);
      return;
    case value_t::binary:
      if (holds_number_text(v)) {
        const auto& digits = v.get_binary();
        out.append(reinterpret_cast<const char*>(digits.data()), digits.size());
      } else {
        out += "null";
      }
      return;
    case value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += item_sep;
        first = false;
        if (pretty) newline(out, st, level + 1);
        write_value(out, item, st, level + 1);
        out.maybe_hand_over();
      }
      if (pretty) newline(out, st, level);
      out += ']';
      return;
    }
    case value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      std::vector<std::pair<const std::string*, const J*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (st.sort_keys) {
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
          return utf8_decode(*a.first) < utf8_decode(*b.first);
        });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += item_sep;
        first = false;
        if (pretty) newline(out, st, level + 1);
        append_string(out, *key, st);
        out += st.key_separator;
        write_value(out, *value, st, level + 1);
        out.maybe_hand_over();
      }
      if (pretty) newline(out, st, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

ordered_json json_number_text(std::string text) {
  return ordered_json::binary(ordered_json::binary_t::container_type(text.begin(), text.end()),
                              JSON_NUMBER_TEXT_SUBTYPE);
}

bool is_json_number_text(const ordered_json& value) { return holds_number_text(value); }

std::string py_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+03" or "5e-324"
  bool negative = false;
  size_t pos = 0;
  if (sci[0] == '-') {
    negative = true;
    pos = 1;
  }
  size_t epos = sci.find('e');
  std::string mant = sci.substr(pos, epos - pos);
  int exp10 = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int ndigits = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += ebuf;
  } else if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 + 1 >= ndigits) {
    out += digits;
    out.append(static_cast<size_t>(exp10 + 1 - ndigits), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(exp10 + 1));
    out += '.';
    out += digits.substr(static_cast<size_t>(exp10 + 1));
  }
  return out;
}

std::string dump_json(const ordered_json& value, const JsonStyle& style) {
  Out out;
  write_value(out, value, style, 0);
  return out.take();
}

std::string dump_json(const json& value, const JsonStyle& style) {
  Out out;
  write_value(out, value, style, 0);
  return out.take();
}

void dump_json(const ordered_json& value, const JsonStyle& style, const JsonSink& sink) {
  Out out(&sink);
  write_value(out, value, style, 0);
  out.hand_over();
}

std::string dumps_line(const ordered_json& value) { return dump_json(value, JsonStyle{}); }

namespace {
JsonStyle saved_style() {
  JsonStyle st;
  st.indent = 4;
  st.lone_surrogates_escaped = true;
  return st;
}
}  // namespace

std::string dumps_saved(const ordered_json& value) { return dump_json(value, saved_style()); }

void dump_saved(const ordered_json& value, const JsonSink& sink) { dump_json(value, saved_style(), sink); }

std::string dumps_compact_sorted(const ordered_json& value) {
  JsonStyle st;
  st.item_separator = ",";
  st.key_separator = ":";
  st.ensure_ascii = false;
  st.sort_keys = true;
  st.nan_literals = true;
  return dump_json(value, st);
}

std::string dumps_tap(const ordered_json& value) {
  JsonStyle st;
  st.item_separator = ",";
  st.key_separator = ":";
  st.ensure_ascii = false;
  st.sort_keys = true;
  st.escape_slash = true;
  return dump_json(value, st);
}

}  // namespace tirsano::common
