#include <gtest/gtest.h>

#include "engine/language_filter.h"
#include "engine/speaker_numbering.h"
#include "unit/support/json_text.h"

using tirsano::common::ordered_json;
namespace engine = tirsano::engine;

namespace {
using tirsano::testing::j;

const char* kMixed = R"([{"text": "a", "language": "en"}, {"text": "b", "language": "fr"}, {"text": "c"},
                        "raw", {"text": "d", "language": "de"}, {"text": "e", "language": null},
                        {"text": "f", "language": "EN"}, {"text": "g", "language": ""}])";
}  // namespace

TEST(LanguageFilter, Table) {
  struct Case {
    const char* name;
    bool hard;
    bool strict;
    std::vector<std::string> hints;
    const char* kept;  // texts of the kept tokens, "raw" for the non-object
  } cases[] = {
      {"hard filter off", false, true, {"en"}, "a b c raw d e f g"},
      {"strict off", true, false, {"en"}, "a b c raw d e f g"},
      {"single hint en", true, true, {"en"}, "a c raw e g"},
      {"two hints", true, true, {"en", "fr"}, "a b c raw d e f g"},
      {"en twice", true, true, {"en", "en"}, "a b c raw d e f g"},
      {"only star", true, true, {"*"}, "a b c raw d e f g"},
      {"no hints", true, true, {}, "a b c raw d e f g"},
      {"auto and de", true, true, {"auto", "de"}, "c raw d e g"},
      {"empty hint ignored", true, true, {"", "fr", "*"}, "b c raw e g"},
      {"capital hint is exact", true, true, {"EN"}, "c raw e f g"},
      {"blank hint is not trimmed", true, true, {" en"}, "c raw e g"},
  };
  for (const auto& c : cases) {
    engine::LanguageFilterArgs args{c.hard, c.strict, c.hints};
    ordered_json out = engine::maybe_filter_tokens_to_single_language(j(kMixed), args);
    std::string kept;
    for (const auto& t : out) {
      if (!kept.empty()) kept += ' ';
      kept += t.is_object() ? t["text"].get<std::string>() : t.get<std::string>();
    }
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(LanguageFilter, NonTextLanguageComparesByItsTextForm) {
  engine::LanguageFilterArgs args{true, true, {"5"}};
  ordered_json out =
      engine::maybe_filter_tokens_to_single_language(j(R"([{"language": 5}, {"language": 6}, {"language": 0}])"), args);
  EXPECT_EQ(out, j(R"([{"language": 5}, {"language": 0}])"));
  EXPECT_TRUE(engine::maybe_filter_tokens_to_single_language(nullptr, args).is_null());
}

TEST(OffsetSpeakerNumber, Table) {
  struct Case {
    const char* token;
    std::int64_t offset;
    std::int64_t highest;
    const char* after;
    std::int64_t result;
  } cases[] = {
      {R"({"speaker": 2})", 3, 0, R"({"speaker": 5})", 5},
      {R"({"speaker": 2})", 3, 9, R"({"speaker": 5})", 9},
      {R"({"speaker": "2"})", 3, 0, R"({"speaker": "5"})", 5},
      {R"({"speaker": " 02 "})", 3, 4, R"({"speaker": "5"})", 5},
      {R"({"speaker": "007"})", 0, 0, R"({"speaker": "7"})", 7},
      {R"({"speaker": 1, "text": "x"})", 0, 0, R"({"speaker": 1, "text": "x"})", 1},
      {R"({"speaker": 0})", 3, 4, R"({"speaker": 0})", 4},
      {R"({"speaker": -1})", 3, 4, R"({"speaker": -1})", 4},
      {R"({"speaker": "0"})", 3, 4, R"({"speaker": "0"})", 4},
      {R"({"speaker": "00"})", 3, 4, R"({"speaker": "00"})", 4},
      {R"({"speaker": "-1"})", 3, 4, R"({"speaker": "-1"})", 4},
      {R"({"speaker": "+1"})", 3, 4, R"({"speaker": "+1"})", 4},
      {R"({"speaker": "1 2"})", 3, 4, R"({"speaker": "1 2"})", 4},
      {R"({"speaker": true})", 3, 4, R"({"speaker": true})", 4},
      {R"({"speaker": 2.5})", 3, 4, R"({"speaker": 2.5})", 4},
      {R"({"speaker": 2.0})", 3, 4, R"({"speaker": 2.0})", 4},
      {R"({"speaker": "a1"})", 3, 4, R"({"speaker": "a1"})", 4},
      {R"({"speaker": ""})", 3, 4, R"({"speaker": ""})", 4},
      {R"({"speaker": null})", 3, 4, R"({"speaker": null})", 4},
      {R"({"text": "no speaker"})", 3, 4, R"({"text": "no speaker"})", 4},
      {R"({"speaker": "99999999999999999999"})", 1, 4, R"({"speaker": "99999999999999999999"})", 4},
      {R"({"speaker": 9223372036854775807})", 1, 4, R"({"speaker": 9223372036854775807})", 4},
      {R"({"speaker": "\u0662"})", 1, 4, R"({"speaker": "\u0662"})", 4},
  };
  for (const auto& c : cases) {
    ordered_json token = j(c.token);
    EXPECT_EQ(engine::_offset_speaker_number(token, c.offset, c.highest), c.result) << c.token;
    EXPECT_EQ(token.dump(), j(c.after).dump()) << c.token;
  }
  ordered_json token = j(R"({"speaker": "2"})");
  engine::_offset_speaker_number(token, 3, 0);
  EXPECT_TRUE(token["speaker"].is_string());
  token = j(R"({"speaker": 2})");
  engine::_offset_speaker_number(token, 3, 0);
  EXPECT_TRUE(token["speaker"].is_number_integer());
}

TEST(OffsetSpeakerNumber, LaterConnectionContinuesTheNumbering) {
  std::int64_t highest = 0;
  ordered_json first = j(R"([{"speaker": 1}, {"speaker": 2}, {"speaker": 1}])");
  for (auto& t : first) highest = engine::_offset_speaker_number(t, 0, highest);
  EXPECT_EQ(highest, 2);
  const std::int64_t offset = highest;
  ordered_json second = j(R"([{"speaker": 1}, {"speaker": "2"}])");
  for (auto& t : second) highest = engine::_offset_speaker_number(t, offset, highest);
  EXPECT_EQ(second, j(R"([{"speaker": 3}, {"speaker": "4"}])"));
  EXPECT_EQ(highest, 4);
}
