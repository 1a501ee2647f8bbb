#pragma once
// Where each word of a transcript chunk starts: one pass over the chunk's
// token pieces that yields the chunk's normalised text and, per word, its
// UTF-16 offset in that text (the desktop shell indexes JS strings) with the
// token's start time.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_output.h"

namespace tirsano::saves {

using ordered_json = common::ordered_json;

// One token of a chunk: its text as received (a view of the token, which
// outlives the pieces) and its `start_ms` as received (a number, null or
// anything else).
struct TranscriptPiece {
  std::string_view text;
  ordered_json start_ms;
};

struct WordMark {
  std::int64_t offset = 0;  // UTF-16 code units into the normalised text
  std::int64_t ms = 0;
  bool operator==(const WordMark&) const = default;
};

// A JSON integer or real; never a boolean or a text of digits.
bool _has_number_ms(const ordered_json& value);

// East Asian Width W or F.
bool _is_wide_char(char32_t ch);

// The normalised text of the pieces (equal to _normalize_whitespace of their
// concatenation) and the marks of the words whose first character opens a
// piece. Times truncate toward zero and never decrease along the list; a
// start time that is not a finite number gives no mark.
std::pair<std::string, std::vector<WordMark>> _build_word_marks(const std::vector<TranscriptPiece>& pieces);

}  // namespace tirsano::saves
