#pragma once
// Session-wide speaker numbers: each provider connection numbers its speakers
// from 1, so a later connection's speakers are shifted past every number
// written before it.
#include <cstdint>

#include "common/json_output.h"

namespace tirsano::engine {

using common::ordered_json;

// Rewrites `speaker` of `token` to speaker + offset, keeping its form (an
// integer stays an integer; a text of digits, blanks around it allowed,
// becomes the plain decimal text), and returns the larger of `highest` and
// the new number. A speaker that is not a number from 1 up (missing, bool,
// real, signed or non-digit text, zero, too large) is left as it is and
// `highest_speaker_number` comes back unchanged.
std::int64_t _offset_speaker_number(ordered_json& token, std::int64_t speaker_number_offset,
                                    std::int64_t highest_speaker_number);

}  // namespace tirsano::engine
