#include "common/json_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace tirsano::common;

namespace {

ordered_json parse(const char* text) { return ordered_json::parse(text); }

TEST(PyFloatRepr, MatchesPythonRepr) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},          {0.0, "0.0"},
      {-0.0, "-0.0"},        {0.5, "0.5"},
      {1e16, "1e+16"},       {1e15, "1000000000000000.0"},
      {0.00001, "1e-05"},    {0.0001, "0.0001"},
      {123.456, "123.456"},  {0.1 + 0.2, "0.30000000000000004"},
      {1.5e-7, "1.5e-07"},   {-2.5, "-2.5"},
      {1e100, "1e+100"},     {0.0001220703125, "0.0001220703125"},
      {5e-324, "5e-324"},    {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float_repr(c.value), c.text) << c.text;
}

TEST(DumpsLine, ByteExactForms) {
  struct Case {
    ordered_json value;
    const char* text;
  } cases[] = {
      {parse(R"({"b": 1, "a": [1, 2.0, null, true]})"), R"({"b": 1, "a": [1, 2.0, null, true]})"},
      {ordered_json("caf\xc3\xa9"), R"("caf\u00e9")"},
      {ordered_json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
      {ordered_json("a\x7f" "b"), R"("a\u007fb")"},
      {ordered_json("q\"b\\s/\n\r\t\b\f\x01"), R"("q\"b\\s/\n\r\t\b\f\u0001")"},
      {ordered_json("bad\xff" "x"), R"("bad\ufffdx")"},
      {ordered_json(1e16), "1e+16"},
      {ordered_json(0.00001), "1e-05"},
      {ordered_json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {ordered_json(-5), "-5"},
      {ordered_json(18446744073709551615ull), "18446744073709551615"},
      {parse("{}"), "{}"},
      {parse("[]"), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps_line(c.value), c.text);
}

TEST(DumpsSaved, IndentedAsciiNoFinalNewline) {
  ordered_json v = ordered_json::array({ordered_json{{"name", "Caf\xc3\xa9"}}});
  EXPECT_EQ(dumps_saved(v), "[\n    {\n        \"name\": \"Caf\\u00e9\"\n    }\n]");
  EXPECT_EQ(dumps_saved(ordered_json::array()), "[]");
  EXPECT_EQ(dumps_saved(parse(R"({"a": {}, "b": [1, {"c": 2.5}]})")),
            "{\n    \"a\": {},\n    \"b\": [\n        1,\n        {\n            \"c\": 2.5\n        }\n    ]\n}");
}

TEST(DumpsSaved, GivesBackWhatWasReadVerbatim) {
  // Three-byte surrogates, as a verbatim read leaves lone surrogate escapes,
  // in a value and a key; numbers kept as their text.
  ordered_json v = ordered_json::object();
  v["Rome \xed\xa0\xbd"] = "\xed\xb8\x80\xed\xa0\xbd \xf0\x9f\x98\x80";
  v["n"] = ordered_json::array({json_number_text("-18446744073709551617"), json_number_text("-0")});
  EXPECT_EQ(dumps_saved(v),
            "{\n    \"Rome \\ud83d\": \"\\ude00\\ud83d \\ud83d\\ude00\",\n    \"n\": [\n"
            "        -18446744073709551617,\n        -0\n    ]\n}");
  EXPECT_TRUE(is_json_number_text(v["n"][0]));
  EXPECT_FALSE(is_json_number_text(ordered_json::binary({1, 2})));
  // The line form keeps its rule: invalid UTF-8 is replaced.
  EXPECT_EQ(dumps_line(ordered_json("a\xed\xa0\xbd")), R"("a\ufffd\ufffd\ufffd")");
}

TEST(DumpSaved, HandsOverTheSameTextInBoundedPieces) {
  // Long plain runs, escapes and non-ASCII across piece borders, many items.
  std::string long_text(300000, 'a');
  for (std::size_t i = 0; i < long_text.size(); i += 997) long_text[i] = '"';
  ordered_json chunks = ordered_json::array();
  for (int i = 0; i < 3000; ++i) chunks.push_back({{"speaker", i}, {"text", "Caf\xc3\xa9 \xf0\x9f\x98\x80 /\n"}});
  chunks.push_back({{"text", long_text}, {"more", ordered_json::array({long_text, 1.5})}});
  const std::string whole = dumps_saved(chunks);

  std::string joined;
  std::size_t largest = 0;
  int pieces = 0;
  dump_saved(chunks, [&](std::string_view piece) {
    joined += piece;
    largest = std::max(largest, piece.size());
    ++pieces;
  });
  EXPECT_EQ(joined, whole);
  EXPECT_GT(pieces, 1);
  // A piece outgrows 64 KiB by at most one plain run of 64 KiB.
  EXPECT_LE(largest, 2u * 64 * 1024 + 16);

  std::string nothing;
  dump_saved(ordered_json::array(), [&](std::string_view piece) { nothing += piece; });
  EXPECT_EQ(nothing, "[]");
}

TEST(DumpSaved, WhatTheSinkThrowsEndsTheWriting) {
  ordered_json chunks = ordered_json::array();
  for (int i = 0; i < 10000; ++i) chunks.push_back({{"text", std::string(100, 'x')}});
  int calls = 0;
  EXPECT_THROW(dump_saved(chunks,
                          [&](std::string_view) {
                            ++calls;
                            throw std::runtime_error("disk full");
                          }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
}

TEST(DumpsCompactSorted, SortedRawUnicodeAndNanLiterals) {
  ordered_json v = parse(R"({"text": "x", "end_ms": 2, "Z": 1})");
  v["f"] = std::numeric_limits<double>::infinity();
  v["u"] = "\xc3\xa9/\x1f";
  EXPECT_EQ(dumps_compact_sorted(v), "{\"Z\":1,\"end_ms\":2,\"f\":Infinity,\"text\":\"x\",\"u\":\"\xc3\xa9/\\u001f\"}");
  EXPECT_EQ(dumps_compact_sorted(ordered_json::array()), "[]");
}

TEST(DumpsTap, SortedCompactSlashEscaped) {
  ordered_json v;
  v["tapSupported"] = true;
  v["permission"] = "unknown";
  v["ok"] = true;
  v["outputDeviceUID"] = "a/b";
  v["outputDevice"] = "Caf\xc3\xa9";
  EXPECT_EQ(dumps_tap(v),
            "{\"ok\":true,\"outputDevice\":\"Caf\xc3\xa9\",\"outputDeviceUID\":\"a\\/b\",\"permission\":\"unknown\","
            "\"tapSupported\":true}");
}

}  // namespace

TEST(DumpJson, RefusesHostileNestingInsteadOfOverflowingTheStack) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto v = ordered_json::parse(deep);
  EXPECT_THROW(dumps_line(v), std::length_error);
  EXPECT_EQ(dumps_line(ordered_json::parse("[[[[1]]]]")), "[[[[1]]]]");
}
