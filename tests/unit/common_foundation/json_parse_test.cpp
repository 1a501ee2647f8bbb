#include "common/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace tirsano::common {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseOutsideJson, RefusesNestingBeyondTheBound) {
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"at the bound", nested(MAX_JSON_DEPTH), true},
      {"one past the bound", nested(MAX_JSON_DEPTH + 1), false},
      {"objects count too", std::string(MAX_JSON_DEPTH, '[') + "{}" + std::string(MAX_JSON_DEPTH, ']'), false},
      {"a deep provider message", nested(65000), false},
      {"brackets in strings do not count", "[\"" + std::string(2000, '[') + "\"]", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(2000, '{') + "\"]", true},
      {"siblings are not depth", "[" + std::string(3000, '[') + "]", false},
      {"many shallow siblings", "[" + [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "[],";
         return s + "[]";
       }() + "]", true},
      {"not JSON", "{not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(try_parse_outside_json(c.text).has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(parse_outside_json(c.text), ordered_json::parse(c.text));
    } else {
      EXPECT_THROW(parse_outside_json(c.text), ordered_json::parse_error);
    }
  }
}

TEST(ParseOutsideJson, TheRefusalSaysWhereAndWhy) {
  try {
    parse_outside_json("{\"a\": " + nested(600) + "}");
    FAIL() << "accepted";
  } catch (const ordered_json::parse_error& e) {
    // The object is level 1, so the 512th bracket (byte 518, counted from 1)
    // goes past.
    EXPECT_EQ(e.byte, 6u + MAX_JSON_DEPTH);
    EXPECT_NE(std::string(e.what()).find("nested deeper than 512 levels"), std::string::npos) << e.what();
  }
}

// Provider text is read as the JSON readers of JavaScript and Python read it.
TEST(ParseOutsideJsonReplacingLoneSurrogates, ALoneSurrogateBecomesTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string emoji = "\xF0\x9F\x98\x80";
  const struct {
    const char* name;
    std::string text;
    ordered_json value;
  } cases[] = {
      {"lone high", R"(["a\ud83d"])", ordered_json::array({"a" + fffd})},
      {"lone low", R"(["\ude00b"])", ordered_json::array({fffd + "b"})},
      {"high at the end of a string", R"(["x\ud83d", "\ude00"])", ordered_json::array({"x" + fffd, fffd})},
      {"a pair stays the character", R"(["\ud83d\ude00", "\uD83D\uDE00"])", ordered_json::array({emoji, emoji})},
      {"reversed pair", R"(["\ude00\ud83d"])", ordered_json::array({fffd + fffd})},
      {"high, high, low", R"(["\ud83d\ud83d\ude00"])", ordered_json::array({fffd + emoji})},
      {"high before another escape", R"(["\ud83d\u0041\n"])", ordered_json::array({fffd + "A\n"})},
      {"an escaped backslash before u is no escape", R"(["\\ud83d", "\\\ud83d"])",
       ordered_json::array({"\\ud83d", "\\" + fffd})},
      {"an escaped quote keeps the string open", R"(["\"\udc00\"", "\ud800"])",
       ordered_json::array({"\"" + fffd + "\"", fffd})},
      {"in a key", R"({"k\udbff": 1, "\udfffk": 2})", ordered_json{{"k" + fffd, 1}, {fffd + "k", 2}}},
      {"nested", R"({"tokens": [{"text": "Alpha", "is_final": true}, {"text": "\ud83d"}, {"text": "\ude00"}]})",
       ordered_json{{"tokens", ordered_json::array({{{"text", "Alpha"}, {"is_final", true}},
                                                   {{"text", fffd}},
                                                   {{"text", fffd}}})}}},
      {"numbers stay numbers", R"([18446744073709551615, 1.5, "\ud800"])",
       ordered_json::array({18446744073709551615ull, 1.5, fffd})},
      {"nothing to replace", R"({"a": "\u00e9\\u"})", ordered_json{{"a", "\xC3\xA9\\u"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_outside_json_replacing_lone_surrogates(c.text), c.value);
  }
}

TEST(ParseOutsideJsonReplacingLoneSurrogates, RefusesWhatIsNotJsonAndWhatIsTooDeep) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a broken escape beside a lone surrogate", R"(["\ud83d\x"])"},
      {"a lone surrogate in an unclosed string", R"(["\ud83d)"},
      {"a lone surrogate outside a string", R"([\ud83d])"},
      {"raw bytes of a surrogate", "[\"\xed\xa0\xbd\"]"},
      {"too deep", nested(MAX_JSON_DEPTH + 1, "\"\\ud83d\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse_outside_json_replacing_lone_surrogates(c.text), ordered_json::parse_error);
  }
  // The error's offset is one in the text as given.
  try {
    parse_outside_json_replacing_lone_surrogates(R"(["\ud83d", x])");
    FAIL() << "accepted";
  } catch (const ordered_json::parse_error& e) {
    EXPECT_EQ(e.byte, 12u);
  }
}

// What the plain reader refuses or rounds, read so that nothing is lost.
TEST(ParseOutsideJsonVerbatim, KeepsWhatThePlainReaderCannot) {
  const ordered_json big_integer = json_number_text("18446744073709551616");
  const struct {
    const char* name;
    std::string text;
    ordered_json value;
  } cases[] = {
      {"lone high surrogate", R"(["Rome \ud83d"])", ordered_json::array({"Rome \xed\xa0\xbd"})},
      {"lone low surrogate", R"(["\ude00!"])", ordered_json::array({"\xed\xb8\x80!"})},
      {"reversed pair", R"(["\ude00\ud83d"])", ordered_json::array({"\xed\xb8\x80\xed\xa0\xbd"})},
      {"a valid pair stays one character", R"(["\ud83d\ude00 \ud83d"])",
       ordered_json::array({"\xf0\x9f\x98\x80 \xed\xa0\xbd"})},
      {"an escaped backslash is no surrogate's partner", R"(["\ud83d\\ude00"])",
       ordered_json::array({"\xed\xa0\xbd\\ude00"})},
      {"backslashes beside a mark", R"(["C:\\x\u005c", "\\#1", "\udfff"])",
       ordered_json::array({"C:\\x\\", "\\#1", "\xed\xbf\xbf"})},
      {"a lone surrogate in a key", R"({"k\udbff": 1})", ordered_json{{"k\xed\xaf\xbf", 1}}},
      {"integer past 64 bits", "[18446744073709551616]", ordered_json::array({big_integer})},
      {"negative integer past 64 bits", "[-9223372036854775809]",
       ordered_json::array({json_number_text("-9223372036854775809")})},
      {"integer of 400 digits", "[" + std::string(400, '9') + "]",
       ordered_json::array({json_number_text(std::string(400, '9'))})},
      {"minus zero", "[-0, 0]", ordered_json::array({json_number_text("-0"), 0})},
      {"real past the double range", "[1e400, 1.5]", ordered_json::array({json_number_text("1e400"), 1.5})},
      {"64-bit integers stay numbers", "[18446744073709551615, -9223372036854775808]",
       ordered_json::array({18446744073709551615ull, INT64_MIN})},
      {"a repeated key keeps its place, last value wins", R"({"a": 1, "b": "\ud800", "a": 18446744073709551616})",
       ordered_json{{"a", big_integer}, {"b", "\xed\xa0\x80"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_outside_json_verbatim(c.text), c.value);
  }
}

TEST(ParseOutsideJsonVerbatim, RefusesWhatIsNotJson) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a big number as a key", "{18446744073709551616: 1}"},
      {"a marked number then more", "[18446744073709551616 1]"},
      {"a leading zero before a big number", "[018446744073709551616]"},
      {"a lone surrogate in a broken list", R"(["\ud83d", )"},
      {"raw bytes of a surrogate", "[\"\xed\xa0\xbd\"]"},
      {"a broken escape beside a mark", R"(["\ud83d\x"])"},
      {"too deep, marked or not", nested(MAX_JSON_DEPTH + 1, "\"\\ud83d\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse_outside_json_verbatim(c.text), ordered_json::exception);
  }
}

}  // namespace
}  // namespace tirsano::common
