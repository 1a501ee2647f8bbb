#pragma once
// The JSON text forms the system writes. All take values as nlohmann
// `ordered_json` (or plain `json`), keep integer and float apart, print floats
// the way the desktop shell's peers expect (shortest round-trip, "1.0",
// "1e+16", "1e-05") and never throw on invalid UTF-8 (it becomes U+FFFD).
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json_object_map.h"

namespace tirsano::common {

// Keys in insertion order, found through an index (json_object_map.h).
using ordered_json = nlohmann::basic_json<IndexedOrderedMap>;
using json = nlohmann::json;

struct JsonStyle {
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  int indent = -1;              // >= 0: pretty-printed with this many spaces
  bool ensure_ascii = true;     // escape everything outside printable ASCII
  bool sort_keys = false;       // by code point
  bool escape_slash = false;    // "/" as "\/"
  bool nan_literals = false;    // NaN/Infinity; otherwise null
  // A lone surrogate held in its three-byte form (as read verbatim, see
  // parse_outside_json_verbatim) written as its \u escape; otherwise it is
  // invalid UTF-8 like any other and replaced.
  bool lone_surrogates_escaped = false;
};

// A number kept as the text it was read as, where no number type of the
// value holds it exactly (an integer past 64 bits, "-0", a real past the
// double range): a binary value of this subtype, which every writer writes
// as that text.
inline constexpr std::uint8_t JSON_NUMBER_TEXT_SUBTYPE = 0x4e;
ordered_json json_number_text(std::string text);
bool is_json_number_text(const ordered_json& value);

// Receives the written text piece by piece, in order.
using JsonSink = std::function<void(std::string_view)>;

// Throws std::length_error for values nested more than 1000 levels deep.
std::string dump_json(const ordered_json& value, const JsonStyle& style);
std::string dump_json(const json& value, const JsonStyle& style);
// The same text handed to `sink` in pieces of some 64 KiB: for values too big
// to hold again as one string. What the sink throws ends the writing.
void dump_json(const ordered_json& value, const JsonStyle& style, const JsonSink& sink);

// The standard-output line form (no line end): ", " and ": ", ASCII escapes.
std::string dumps_line(const ordered_json& value);
// The saved-file form: 4-space indent, ASCII escapes, no trailing newline;
// a lone surrogate written back as its escape.
std::string dumps_saved(const ordered_json& value);
void dump_saved(const ordered_json& value, const JsonSink& sink);
// Compact, sorted keys, non-ASCII written as itself, NaN/Infinity literals
// (the digest form of saved chunks).
std::string dumps_compact_sorted(const ordered_json& value);
// The tap helper's form: compact, sorted keys, "/" escaped, non-ASCII as itself.
std::string dumps_tap(const ordered_json& value);

// Python's repr() of a float: shortest round-trip digits, ".0" kept for
// integral values, exponent form below 1e-4 or from 1e16 on.
std::string py_float_repr(double value);

}  // namespace tirsano::common
