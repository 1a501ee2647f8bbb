#pragma once
// The one way JSON from outside the program (provider messages, cloud and AI
// answers, the user's context, the saves list) is read. Parsing itself
// survives any depth, but copying, comparing or writing a value recurses
// once a level, so a deep value would overflow the stack later on: it is
// refused here instead.
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json_output.h"

namespace tirsano::common {

// Deeper than any value this system exchanges, far below a stack's limit.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Throws ordered_json::parse_error for text that is not JSON or whose arrays
// and objects nest more than MAX_JSON_DEPTH levels deep.
ordered_json parse_outside_json(std::string_view text);
// As parse_outside_json, reading text as the JSON readers of JavaScript and
// Python read it: a lone surrogate escape ("\ud83d" alone, a lone low one)
// is no reason to refuse the whole value; it becomes U+FFFD, and a pair
// stays the character it makes.
ordered_json parse_outside_json_replacing_lone_surrogates(std::string_view text);
// None where parse_outside_json throws.
std::optional<ordered_json> try_parse_outside_json(std::string_view text);
// As parse_outside_json, into the value type whose objects are sorted by key
// (the scripts of the audio test seams).
json parse_outside_sorted_json(std::string_view text);

// As parse_outside_json, for a file another program keeps and this one
// writes back (the saves list), so that nothing the saved-file writer cannot
// give back as read is lost or refused: a lone surrogate escape ("\ud83d"
// alone, a lone low one, a reversed pair) stays in its string in three-byte
// form and is written back as the same escape; a number no number type of
// the value holds exactly is kept as its text (json_number_text). Throws
// ordered_json::exception.
ordered_json parse_outside_json_verbatim(std::string_view text);

}  // namespace tirsano::common
