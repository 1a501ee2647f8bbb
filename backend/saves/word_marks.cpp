#include "saves/word_marks.h"

#include <cmath>
#include <unicode/uchar.h>

#include "common/json_numbers.h"
#include "common/text.h"

namespace tirsano::saves {

bool _has_number_ms(const ordered_json& value) { return common::is_json_number(value); }

bool _is_wide_char(char32_t ch) {
  const int width = u_getIntPropertyValue(static_cast<UChar32>(ch), UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
}

namespace {

// An ASCII character that is not white space (none of them is wide).
bool is_ascii_word_byte(char b) {
  const auto c = static_cast<unsigned char>(b);
  return c < 0x80 && !common::is_space(c);
}

}  // namespace

std::pair<std::string, std::vector<WordMark>> _build_word_marks(const std::vector<TranscriptPiece>& pieces) {
  std::size_t bytes = 0;
  for (const auto& piece : pieces) bytes += piece.text.size();
  std::string out;
  out.reserve(bytes);
  std::vector<WordMark> marks;
  std::int64_t utf16_len = 0;
  bool pending_space = false;
  // The last character written and whether it is the space put in for a run
  // of white space; nothing written yet while `out` is empty.
  char32_t last = 0;
  bool last_is_inserted_space = false;

  for (const auto& piece : pieces) {
    bool first = true;
    const std::string_view text = piece.text;
    for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
      // Inside a word, a run of plain ASCII letters goes across as it is.
      if (!first && !pending_space && is_ascii_word_byte(text[i])) {
        std::size_t end = i + 1;
        while (end < text.size() && is_ascii_word_byte(text[end])) ++end;
        len = end - i;
        out.append(text, i, len);
        utf16_len += static_cast<std::int64_t>(len);
        last = static_cast<unsigned char>(text[end - 1]);
        last_is_inserted_space = false;
        continue;
      }
      const char32_t c = common::utf8_next(text, i, len);
      if (common::is_space(c)) {
        pending_space = true;
        continue;
      }
      if (pending_space && !out.empty()) {
        out += ' ';
        ++utf16_len;
        last = U' ';
        last_is_inserted_space = true;
      }
      pending_space = false;
      if (first) {
        first = false;
        const bool wide = _is_wide_char(c);
        const bool starts_word =
            out.empty() || last_is_inserted_space || wide || _is_wide_char(last);
        const ordered_json& start = piece.start_ms;
        if (starts_word && _has_number_ms(start) &&
            (!start.is_number_float() || std::isfinite(start.get<double>()))) {
          std::int64_t ms = common::trunc_int(start);
          if (!marks.empty() && marks.back().ms > ms) ms = marks.back().ms;
          marks.push_back({utf16_len, ms});
        }
      }
      common::utf8_append(out, c);
      utf16_len += c > 0xFFFF ? 2 : 1;
      last = c;
      last_is_inserted_space = false;
    }
  }
  return {std::move(out), std::move(marks)};
}

}  // namespace tirsano::saves
