#include "engine/soniox_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include "unit/support/json_text.h"

using tirsano::common::ordered_json;
namespace engine = tirsano::engine;
using tirsano::common::dumps_line;

namespace {
using tirsano::testing::j;
std::string normalized(const char* raw) { return dumps_line(engine::normalize_soniox_context(j(raw))); }
}  // namespace

TEST(NormalizeSonioxContext, Table) {
  struct Case {
    const char* name;
    const char* raw;
    const char* out;
  } cases[] = {
      {"member order and unknown members",
       R"({"translation_terms": [{"source": "a", "target": "b"}], "terms": ["t"], "other": 1, "text": "x",
           "general": [{"key": "k", "value": "v"}]})",
       R"({"general": [{"key": "k", "value": "v"}], "text": "x", "terms": ["t"], )"
       R"("translation_terms": [{"source": "a", "target": "b"}]})"},
      {"general items trimmed, empty values dropped, extra members dropped",
       R"({"general": [{"value": " v ", "key": " k ", "extra": 1}, {"key": "a"}, {"key": "b", "value": null},
           {"key": "c", "value": ""}, {"key": "d", "value": " \t"}, "text", 4, ["k", "v"]]})",
       R"({"general": [{"key": "k", "value": "v"}]})"},
      {"general text forms",
       R"({"general": [{"key": 5, "value": true}, {"key": 0, "value": "x"}, {"key": "0", "value": "x"},
           {"key": 0.0, "value": "y"}, {"key": false, "value": "z"}, {"key": 2.0, "value": 1e16},
           {"key": -3, "value": 0.00001}]})",
       R"({"general": [{"key": "5", "value": "True"}, {"key": "0", "value": "x"}, {"key": "2.0", "value": "1e+16"}, )"
       R"({"key": "-3", "value": "1e-05"}]})"},
      {"text trimmed", R"({"text": " \n word \u3000"})", R"({"text": "word"})"},
      {"blank text dropped", R"({"text": " \u00a0\n"})", "{}"},
      {"number text dropped", R"({"text": 5})", "{}"},
      {"array text dropped", R"({"text": ["a"]})", "{}"},
      {"true text dropped", R"({"text": true})", "{}"},
      {"terms of every kind",
       R"({"terms": ["alpha", " ", 3, null, false, 2.0, "alpha", "\u3000beta\u00a0", 0, 1e2, true]})",
       R"({"terms": ["alpha", "3", "2.0", "alpha", "beta", "100.0", "True"]})"},
      {"zero-width space is not white space", R"({"terms": ["\u200b", "\ufeffx"]})",
       R"({"terms": ["\u200b", "\ufeffx"]})"},
      {"terms as text gives its characters", R"({"terms": "a b\u00e9"})", R"({"terms": ["a", "b", "\u00e9"]})"},
      {"terms as object gives member names", R"({"terms": {"x": 1, " ": 2, " y ": 3}})", R"({"terms": ["x", "y"]})"},
      {"container term rendered as text", R"({"terms": [["a", 1], {"k": null}]})",
       R"({"terms": ["['a', 1]", "{'k': None}"]})"},
      {"general as text or object gives nothing", R"({"general": "key", "translation_terms": {"source": "a"}})", "{}"},
      {"translation terms", R"({"translation_terms": [{"source": " a ", "target": "b", "x": 1}, {"source": "c"},
           ["d", "e"]]})",
       R"({"translation_terms": [{"source": "a", "target": "b"}]})"},
      {"empty members", R"({"general": null, "terms": [], "translation_terms": {}})", "{}"},
      {"zero members are empty", R"({"general": 0, "terms": 0.0, "translation_terms": false})", "{}"},
      {"not an object: array", R"([{"text": "x"}])", "{}"},
      {"not an object: text", R"("text")", "{}"},
      {"not an object: null", "null", "{}"},
      {"non-ASCII kept", R"({"text": "\u4f60\u597d \ud83d\ude00"})", R"({"text": "\u4f60\u597d \ud83d\ude00"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized(c.raw), c.out) << c.name;
}

TEST(NormalizeSonioxContext, UnwalkableListMembersThrow) {
  for (const char* raw : {R"({"terms": 1})", R"({"general": true})", R"({"translation_terms": -0.5})"})
    EXPECT_THROW(engine::normalize_soniox_context(j(raw)), engine::SonioxContextTypeError) << raw;
}

TEST(NormalizeSonioxContext, ResultSharesNothingWithItsArgument) {
  ordered_json raw = j(R"({"text": "t", "terms": ["a"], "general": [{"key": "k", "value": "v"}]})");
  const ordered_json before = raw;
  ordered_json out = engine::normalize_soniox_context(raw);
  out["text"] = "changed";
  out["terms"].push_back("b");
  out["general"][0]["key"] = "z";
  EXPECT_EQ(raw, before);
  EXPECT_EQ(engine::normalize_soniox_context(engine::normalize_soniox_context(before)),
            engine::normalize_soniox_context(before));
}

TEST(ParseSonioxContextJson, UnreadableInputGivesEmptyContext) {
  const std::optional<std::string> inputs[] = {
      std::nullopt, "", "   ", "not json", "{\"text\": \"x\"", "[1, 2]", "\"text\"", "42", "null", "{}",
      "{\"text\": \"x\"} trailing", "\xEF\xBB\xBF{\"text\": \"x\"}",
      "{\"terms\": " + std::string(65000, '[') + std::string(65000, ']') + "}",
  };
  for (const auto& in : inputs) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine::parse_soniox_context_json(in), ordered_json::object()) << in.value_or("<none>");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << in.value_or("<none>");
  }
}

TEST(ParseSonioxContextJson, ObjectIsNormalized) {
  EXPECT_EQ(dumps_line(engine::parse_soniox_context_json(std::string(" \n{\"terms\": [\" a \"], \"text\": \" T \"} "))),
            R"({"text": "T", "terms": ["a"]})");
}

TEST(ParseSonioxContextJson, InvalidUtf8CostsOneCharacter) {
  EXPECT_EQ(dumps_line(engine::parse_soniox_context_json(std::string("{\"terms\": [\"caf\xC3\", \"ok\"]}"))),
            R"({"terms": ["caf\ufffd", "ok"]})");
}

TEST(ParseSonioxContextJson, WrongMemberKindsGiveEmptyContextAndOneWarning) {
  for (const char* raw : {R"({"terms": 1})", R"({"text": "kept?", "general": true})"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine::parse_soniox_context_json(std::string(raw)), ordered_json::object()) << raw;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("[warn] Ignoring --context-json: ", 0), 0u) << err;
  }
}
