#include "common/py_text.h"

#include <gtest/gtest.h>

#include <cmath>

using tirsano::common::ordered_json;
namespace common = tirsano::common;

TEST(PyTruthy, Table) {
  struct Case {
    const char* json;
    bool truthy;
  } cases[] = {
      {"null", false}, {"false", false}, {"0", false}, {"-0", false}, {"0.0", false}, {"-0.0", false},
      {"\"\"", false}, {"[]", false},    {"{}", false}, {"true", true}, {"1", true},     {"-1", true},
      {"0.5", true},   {"\" \"", true},  {"\"0\"", true}, {"[0]", true}, {"{\"a\": null}", true},
      {"18446744073709551615", true},
  };
  for (const auto& c : cases) EXPECT_EQ(common::py_truthy(ordered_json::parse(c.json)), c.truthy) << c.json;
  EXPECT_TRUE(common::py_truthy(ordered_json(std::nan(""))));
}

TEST(PyStr, Table) {
  struct Case {
    const char* json;
    const char* str;
  } cases[] = {
      {"\"plain\"", "plain"},
      {"null", "None"},
      {"true", "True"},
      {"false", "False"},
      {"-42", "-42"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.0", "2.0"},
      {"1e2", "100.0"},
      {"1e16", "1e+16"},
      {"0.00001", "1e-05"},
      {"0.25", "0.25"},
      {R"(["a", 1, 2.0, true, null, {"k": "it's"}])", R"(['a', 1, 2.0, True, None, {'k': "it's"}])"},
      {R"({"x": [1e16, 1e-05, 0.25]})", "{'x': [1e+16, 1e-05, 0.25]}"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::py_str(ordered_json::parse(c.json)), c.str) << c.json;
}

TEST(PyRepr, TextQuotingAndEscapes) {
  ordered_json v = ordered_json::array({"tab\there", "\u00e9\u200b\u2028", "say \"hi\"", "both ' \"", "\U0001F600",
                                        "\u0085\u00a0", "back\\slash", "\x7f\x01"});
  EXPECT_EQ(common::py_str(v),
            "['tab\\there', '\u00e9\\u200b\\u2028', 'say \"hi\"', 'both \\' \"', '\U0001F600', '\\x85\\xa0', "
            "'back\\\\slash', '\\x7f\\x01']");
}

TEST(PyRepr, DeepNestingIsBounded) {
  ordered_json v = "leaf";
  for (int i = 0; i < 100000; ++i) v = ordered_json::array({std::move(v)});
  const std::string s = common::py_repr(v);
  EXPECT_EQ(s.substr(0, 3), "[[[");
  EXPECT_NE(s.find("..."), std::string::npos);
  EXPECT_EQ(s.find("leaf"), std::string::npos);
}

TEST(PyStrIfSet, EmptyValuesGiveEmptyText) {
  for (const char* json : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_EQ(common::py_str_if_set(ordered_json::parse(json)), "") << json;
  EXPECT_EQ(common::py_str_if_set(ordered_json::parse("true")), "True");
  EXPECT_EQ(common::py_str_if_set(ordered_json::parse("[1]")), "[1]");
}

TEST(MemberOrNull, MissingAndNonObjects) {
  ordered_json obj = {{"a", 1}};
  EXPECT_EQ(common::member_or_null(obj, "a"), 1);
  EXPECT_TRUE(common::member_or_null(obj, "b").is_null());
  EXPECT_FALSE(obj.contains("b"));
  EXPECT_TRUE(common::member_or_null(ordered_json::array({1}), "a").is_null());
  EXPECT_TRUE(common::member_or_null(ordered_json("a"), "a").is_null());
}
