#include "common/py_text.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "common/text.h"

namespace tirsano::common {
namespace {

const ordered_json& null_value() {
  static const ordered_json null_json = nullptr;
  return null_json;
}

// Unprintable: the Unicode categories Other and Separator, except U+0020.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_escape(std::string& out, char32_t c) {
  char buf[16];
  if (c < 0x100) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

std::string repr_text(const std::string& text) {
  const std::u32string cps = utf8_decode(text);
  bool has_single = false;
  bool has_double = false;
  for (char32_t c : cps) {
    has_single = has_single || c == U'\'';
    has_double = has_double || c == U'"';
  }
  const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';
  std::string out(1, static_cast<char>(quote));
  for (char32_t c : cps) {
    if (c == quote || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x7F && c >= 0x20) {
      out += static_cast<char>(c);
    } else if (c >= 0x7F && is_printable(c)) {
      out += utf8_encode(std::u32string(1, c));
    } else {
      append_escape(out, c);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

}  // namespace

bool py_truthy(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
      return false;
    case ordered_json::value_t::boolean:
      return value.get<bool>();
    case ordered_json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case ordered_json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case ordered_json::value_t::number_float:
      return value.get<double>() != 0.0 || value.get<double>() != value.get<double>();
    case ordered_json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
    case ordered_json::value_t::binary:
      return !value.empty();
  }
  return false;
}

std::string py_str(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::string:
      return value.get<std::string>();
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
      return "None";
    case ordered_json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case ordered_json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case ordered_json::value_t::number_float:
      return py_float_repr(value.get<double>());
    default:
      return py_repr(value);
  }
}

namespace {

// Containers nested deeper than this render as "..." so that hostile input
// cannot exhaust the stack.
constexpr int kMaxReprDepth = 256;

std::string repr_at(const ordered_json& value, int depth) {
  if (value.is_string()) return repr_text(value.get_ref<const std::string&>());
  if (!value.is_array() && !value.is_object()) return value.is_binary() ? "b''" : py_str(value);
  if (depth >= kMaxReprDepth) return "...";
  std::string out = value.is_array() ? "[" : "{";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    if (value.is_object()) {
      out += repr_text(it.key());
      out += ": ";
    }
    out += repr_at(it.value(), depth + 1);
  }
  out += value.is_array() ? "]" : "}";
  return out;
}

}  // namespace

std::string py_repr(const ordered_json& value) { return repr_at(value, 0); }

std::string py_str_if_set(const ordered_json& value) { return py_truthy(value) ? py_str(value) : std::string(); }

const ordered_json& member_or_null(const ordered_json& object, const std::string& key) {
  if (!object.is_object()) return null_value();
  auto it = object.find(key);
  return it == object.end() ? null_value() : *it;
}

}  // namespace tirsano::common
