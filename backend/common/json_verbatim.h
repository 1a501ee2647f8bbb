#pragma once
// How text another program keeps survives the JSON reader, which refuses a
// lone surrogate escape and rounds a number its number types cannot hold:
// such parts are marked in the text before it is read, and the marks undone
// in what it read. Inside strings every backslash of the value is doubled,
// so a single one can only be a mark; a lone surrogate escape becomes a
// backslash, "u" and its four digits; such a number becomes a string of a
// backslash, "#" and its text. parse_outside_json_verbatim (json_parse.h)
// is the way to read such text; this is its inside, and that of
// parse_outside_json_replacing_lone_surrogates.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_output.h"

namespace tirsano::common {

// The text with its marks, or none when nothing in it needs one (it is then
// read as it stands). What is not well formed is copied for the reader to
// refuse.
std::optional<std::string> mark_verbatim_parts(std::string_view text);
// Reads marked text, undoing the marks: a lone surrogate stays in its
// three-byte form, a marked number becomes json_number_text. Throws
// ordered_json::exception.
ordered_json read_marked_json(const std::string& marked);

// The text with every lone surrogate escape in its strings, keys included,
// written as "\ufffd" (the same length), or none when it holds none. A
// high surrogate escape followed by a low one is a pair and stays.
std::optional<std::string> replace_lone_surrogates(std::string_view text);

}  // namespace tirsano::common
