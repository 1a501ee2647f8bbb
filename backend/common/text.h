#pragma once
// Text rules shared by the whole backend: lenient UTF-8, the system's own
// white-space set (not ICU's, not the C locale's), Unicode lower-casing.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tirsano::common {

// The code point that starts at byte `i` (< s.size()) and, in `length`, the
// bytes it takes; an invalid sequence is U+FFFD over its maximal invalid
// prefix (at least one byte). Walking text with it needs no decoded copy.
char32_t utf8_next(std::string_view s, std::size_t i, std::size_t& length);
// Appends the UTF-8 form of `c` (U+FFFD for a surrogate or beyond U+10FFFF).
void utf8_append(std::string& out, char32_t c);

// No invalid sequence: decoding changes nothing.
bool is_valid_utf8(std::string_view s);

// Invalid sequences each become U+FFFD; never throws.
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);
// Replaces invalid sequences with U+FFFD.
std::string utf8_sanitize(std::string_view s);

// `s` without the UTF-8 byte-order mark (EF BB BF) some editors and
// programs put at the start of a text; only the start of a whole text
// (a file, a stream) is looked at.
std::string_view skip_utf8_bom(std::string_view s);

// U+0009-U+000D, U+001C-U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);

// Empty, or white space only.
bool is_all_space(std::string_view s);

std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);
// Splits on runs of white space, dropping empty pieces.
std::vector<std::string> split_ws(std::string_view s);
// Runs of white space become one " "; the ends are trimmed.
std::string collapse_ws(std::string_view s);

// Length in code points (as the shell's runtime counts characters).
std::size_t codepoint_length(std::string_view s);
// First `n` code points.
std::string codepoint_prefix(std::string_view s, std::size_t n);
// Last `n` code points.
std::string codepoint_suffix(std::string_view s, std::size_t n);
// Length in UTF-16 code units.
std::size_t utf16_length(std::string_view s);

// Full Unicode lower-casing (root locale).
std::string to_lower(std::string_view s);
// Unicode case folding.
std::string case_fold(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);

}  // namespace tirsano::common
