#include "saves/word_marks.h"

#include <gtest/gtest.h>

#include "saves/transcript_text.h"

using tirsano::saves::_build_word_marks;
using tirsano::saves::_has_number_ms;
using tirsano::saves::_is_wide_char;
using tirsano::saves::_normalize_whitespace;
using tirsano::saves::ordered_json;
using tirsano::saves::TranscriptPiece;
using tirsano::saves::WordMark;

TEST(HasNumberMs, OnlyIntegersAndReals) {
  const std::vector<std::pair<ordered_json, bool>> cases = {
      {0, true},           {-3, true},          {2.5, true},  {1e300, true}, {std::uint64_t{7}, true},
      {true, false},       {false, false},      {nullptr, false}, {"5", false}, {"120", false},
      {ordered_json::array(), false}, {ordered_json::object(), false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(_has_number_ms(value), expected) << value.dump();
}

TEST(IsWideChar, EastAsianWidthWideAndFullwidthOnly) {
  const std::vector<std::pair<char32_t, bool>> cases = {
      {U'今', true},      {U'は', true},       {U'한', true},
      {U'\uFF21', true},  // fullwidth A (F)
      {U'\U0001F600', true},  // emoji (W)
      {U'\u3000', true},  // ideographic space is F; callers test white space first
      {U'a', false},      {U'\u00E9', false},
      {U'\uFF71', false},  // halfwidth katakana (H)
      {U'\u00B1', false},  // ambiguous (A)
      {U'\u200B', false},
  };
  for (const auto& [ch, expected] : cases) EXPECT_EQ(_is_wide_char(ch), expected) << std::hex << static_cast<std::uint32_t>(ch);
}

namespace {

struct MarksCase {
  std::string name;
  std::vector<TranscriptPiece> pieces;
  std::string text;
  std::vector<WordMark> marks;
};

}  // namespace

TEST(BuildWordMarks, CasesTable) {
  const std::vector<MarksCase> cases = {
      {"latin words split over tokens",
       {{"Hello", 0}, {" wor", 480}, {"ld", 700}, {"!", 910}},
       "Hello world!",
       {{0, 0}, {6, 480}}},
      {"second word inside a piece has no mark",
       {{" The", 100}, {" cat  sat", 400}},
       "The cat sat",
       {{0, 100}, {4, 400}}},
      {"wide characters start words without spaces",
       {{"今日", 1000}, {"は", 1250}, {"晴れ", 1400}},
       "今日は晴れ",
       {{0, 1000}, {2, 1250}, {3, 1400}}},
      {"latin then wide", {{"abc", 0}, {"日本", 200}}, "abc日本", {{0, 0}, {3, 200}}},
      {"wide then latin", {{"日本", 0}, {"abc", 200}}, "日本abc", {{0, 0}, {2, 200}}},
      {"times never decrease and reals truncate", {{"a", 500}, {" b", 300.7}}, "a b", {{0, 500}, {2, 500}}},
      {"emoji counts two UTF-16 units", {{"\U0001F600", 0}, {" ok", 50}}, "\U0001F600 ok", {{0, 0}, {3, 50}}},
      {"start times that are not numbers give no marks",
       {{"x", nullptr}, {" y", "20"}, {" z", true}},
       "x y z",
       {}},
      {"only white space", {{"  ", 0}, {" ", 10}}, "", {}},
      {"no pieces", {}, "", {}},
      {"real truncates toward zero", {{"a", 1234.9}, {" b", -0.5}}, "a b", {{0, 1234}, {2, 1234}}},
      {"negative start stays negative", {{"a", -40.9}, {" b", -10}}, "a b", {{0, -40}, {2, -10}}},
      {"white space spanning two pieces is one space", {{"a ", 0}, {" \t", 5}, {"\nb", 9}}, "a b", {{0, 0}, {2, 9}}},
      {"ideographic space separates words", {{"a", 0}, {"\u3000b", 20}}, "a b", {{0, 0}, {2, 20}}},
      {"zero width space is a visible character",
       {{"a", 0}, {"\u200Bb", 20}},
       "a\u200Bb",
       {{0, 0}}},
      {"a piece without visible characters still separates",
       {{"a", 0}, {" ", 10}, {"b", 20}},
       "a b",
       {{0, 0}, {2, 20}}},
      {"piece whose start fails the test cannot mark later characters",
       {{"a", 0}, {" b c", nullptr}, {" d", 30}},
       "a b c d",
       {{0, 0}, {6, 30}}},
      {"wide character inside a piece gets no mark", {{"ab日", 0}, {"x", 10}}, "ab日x", {{0, 0}, {3, 10}}},
      {"two marks may share a time", {{"a", 5}, {" b", 5}}, "a b", {{0, 5}, {2, 5}}},
      {"non-finite real gives no mark", {{"a", 1}, {" b", std::numeric_limits<double>::infinity()}}, "a b", {{0, 1}}},
  };
  for (const auto& c : cases) {
    auto [text, marks] = _build_word_marks(c.pieces);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(marks, c.marks) << c.name;
  }
}

TEST(BuildWordMarks, TextAlwaysEqualsNormalisedConcatenation) {
  const std::vector<std::vector<TranscriptPiece>> inputs = {
      {{" \u00A0Caf\u00E9", 0}, {"\u2028 au\u2003lait ", 10}, {"\u3000\U0001F600", 20}},
      {{"\t", 0}, {"x", 1}, {"  ", 2}},
      {{"a\u0085b", 0}, {"\u001Cc", 1}},
  };
  for (const auto& pieces : inputs) {
    std::string joined;
    for (const auto& p : pieces) joined += p.text;
    EXPECT_EQ(_build_word_marks(pieces).first, _normalize_whitespace(std::string_view(joined)));
  }
}
