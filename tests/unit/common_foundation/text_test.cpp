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

namespace {

// The helpers' definitions over decoded code points, to hold the byte walks
// to: decode (each invalid sequence one U+FFFD), work on code points, encode.
std::u32string trim_cps(std::u32string u, bool left = true, bool right = true) {
  while (right && !u.empty() && is_space(u.back())) u.pop_back();
  std::size_t b = 0;
  while (left && b < u.size() && is_space(u[b])) ++b;
  return u.substr(b);
}

std::vector<std::string> split_cps(const std::u32string& u) {
  std::vector<std::string> out;
  std::u32string word;
  for (char32_t c : u + U' ') {
    if (!is_space(c)) {
      word += c;
    } else if (!word.empty()) {
      out.push_back(utf8_encode(word));
      word.clear();
    }
  }
  return out;
}

}  // namespace

TEST(Text, ByteWalksAgreeWithDecodedCodePoints) {
  const std::string inputs[] = {
      "",
      "  plain words\there  ",
      "\xff lone \x80 bytes \xfe",
      "\xc3",                                   // cut short at the end
      "a\xe2\x82" " b",                         // cut short before a space
      "\xc0\xaf overlong \xe0\x80\xaf",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 beyond U+10FFFF",
      "\xef\xbf\xbd written \xef\xbf\xbd",      // U+FFFD as it stands
      "\xe3\x80\x80\xe6\x97\xa5\xe6\x9c\xac\xc2\xa0\xf0\x9f\x98\x80\xe2\x80\xa8",
      "\x1c\x1d\x1e\x1f x \xc2\x85",
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(::testing::PrintToString(in));
    const std::u32string cps = utf8_decode(in);
    const std::u32string trimmed = trim_cps(cps);
    EXPECT_EQ(utf8_sanitize(in), utf8_encode(cps));
    EXPECT_EQ(is_valid_utf8(in), utf8_encode(cps) == in);
    EXPECT_EQ(trim(in), utf8_encode(trimmed));
    EXPECT_EQ(trim_left(in), utf8_encode(trim_cps(cps, true, false)));
    EXPECT_EQ(trim_right(in), utf8_encode(trim_cps(cps, false, true)));
    EXPECT_EQ(is_all_space(in), trimmed.empty());
    const auto words = split_cps(cps);
    EXPECT_EQ(split_ws(in), words);
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    EXPECT_EQ(collapse_ws(in), joined);
    EXPECT_EQ(codepoint_length(in), cps.size());
    std::size_t units = 0;
    for (char32_t c : cps) units += c > 0xFFFF ? 2 : 1;
    EXPECT_EQ(utf16_length(in), units);
    for (std::size_t n = 0; n <= cps.size() + 1; ++n) {
      EXPECT_EQ(codepoint_prefix(in, n), utf8_encode(cps.substr(0, n)));
      EXPECT_EQ(codepoint_suffix(in, n), utf8_encode(cps.substr(cps.size() - std::min(n, cps.size()))));
    }
  }
}
