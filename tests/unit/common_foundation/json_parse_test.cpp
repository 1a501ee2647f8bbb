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

}  // namespace
}  // namespace tirsano::common
