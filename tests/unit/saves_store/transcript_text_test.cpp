#include "saves/transcript_text.h"

#include <gtest/gtest.h>

using tirsano::saves::_normalize_whitespace;
using tirsano::saves::ordered_json;

TEST(NormalizeWhitespace, ValuesTable) {
  struct Case {
    ordered_json value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {nullptr, ""},
      {false, ""},
      {0, ""},
      {0.0, ""},
      {-0.0, ""},
      {"", ""},
      {ordered_json::array(), ""},
      {ordered_json::object(), ""},
      {true, "True"},
      {-42, "-42"},
      {2.0, "2.0"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {" a\t\n b ", "a b"},
      {"   \t\n", ""},
      // Every kind of white space in one run, and characters that are not.
      {"x\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085\u001c\u001fy", "x y"},
      {"a\u200bb\ufeffc", "a\u200bb\ufeffc"},
      {"Caf\u00e9  \u4eca\u65e5", "Caf\u00e9 \u4eca\u65e5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_normalize_whitespace(c.value), c.expected) << c.value.dump();
  }
}

TEST(NormalizeWhitespace, NonEmptyContainersGiveText) {
  EXPECT_FALSE(_normalize_whitespace(ordered_json::array({"a", 1})).empty());
  EXPECT_EQ(_normalize_whitespace(std::string_view(" one  two ")), "one two");
}
