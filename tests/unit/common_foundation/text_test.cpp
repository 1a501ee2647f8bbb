#include "common/text.h"

#include <gtest/gtest.h>

using namespace tirsano::common;

TEST(Text, TrimUsesTheSystemWhiteSpaceSet) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\xe3\x80\x80" "x" "\xc2\xa0", "x"},            // U+3000, U+00A0
      {"\xe2\x80\xaf" "y" "\xc2\x85", "y"},            // U+202F, U+0085
      {"\x1c" "z" "\x1f", "z"},                         // U+001C..U+001F
      {"\xe2\x80\x8b" "k", "\xe2\x80\x8b" "k"},        // U+200B is not white space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, SplitCollapseAndLengths) {
  EXPECT_EQ(split_ws(" a\t b\xe2\x80\xa8" "c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(collapse_ws("  a \n\n b  "), "a b");
  EXPECT_EQ(codepoint_length("caf\xc3\xa9\xf0\x9f\x98\x80"), 5u);
  EXPECT_EQ(utf16_length("caf\xc3\xa9\xf0\x9f\x98\x80"), 6u);
  EXPECT_EQ(codepoint_prefix("\xc3\xa9\xc3\xa9x", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(codepoint_suffix("ab\xc3\xa9", 1), "\xc3\xa9");
}

TEST(Text, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(utf8_sanitize("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8_sanitize("\xc3"), "\xef\xbf\xbd");
  EXPECT_EQ(utf8_sanitize("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a lone surrogate
}

TEST(Text, UnicodeLowerCase) {
  EXPECT_EQ(to_lower("USB MIC \xc3\x89"), "usb mic \xc3\xa9");
  EXPECT_EQ(to_lower("Default"), "default");
}
