#include "engine/save_tokens.h"

#include <gtest/gtest.h>
#include "unit/support/json_text.h"

using tirsano::common::ordered_json;
namespace engine = tirsano::engine;

namespace {
using tirsano::testing::j;
// The texts of the saved tokens, with "*" after those re-marked final from the tail.
std::string texts(const ordered_json& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += "|";
    out += t.is_object() ? t.value("text", std::string("?")) : t.dump();
  }
  return out;
}
}  // namespace

TEST(BuildSaveTokens, Table) {
  struct Case {
    const char* name;
    const char* finals;
    const char* tail;
    const char* texts;
  } cases[] = {
      {"both empty", "[]", "[]", ""},
      {"both null", "null", "null", ""},
      {"empty tail keeps history", R"([{"text": "a", "end_ms": 10}])", "[]", "a"},
      {"empty history keeps tail except end and repeats",
       "null",
       R"([{"text": "x", "start_ms": 1, "end_ms": 2}, {"text": "<end>", "end_ms": 3}, "junk",
           {"text": "x", "start_ms": 1, "end_ms": 2}, {"text": "y", "start_ms": 3, "end_ms": 4}])",
       "x|y"},
      {"tail equal by key to a final, numbers by value",
       R"([{"text": "a", "start_ms": 1000, "end_ms": 900, "speaker": 1, "language": "en"}])",
       R"([{"text": "a", "start_ms": 1000.0, "end_ms": 900.0, "speaker": 1, "language": "en", "is_final": false},
           {"text": "b", "start_ms": 1000, "end_ms": 1900}])",
       "a|b"},
      {"key differs in speaker form",
       R"([{"text": "a", "start_ms": 0, "end_ms": 900, "speaker": 1}])",
       R"([{"text": "a", "start_ms": 950, "end_ms": 1000, "speaker": "1"}])",
       "a|a"},
      {"tail ending at the last final end is dropped",
       R"([{"text": "a", "end_ms": 1500.9}, {"text": "b", "end_ms": 1200}])",
       R"([{"text": "c", "end_ms": 1500}, {"text": "d", "end_ms": 1500.99}, {"text": "e", "end_ms": 1501}])",
       "a|b|e"},
      {"tail without numeric end is saved",
       R"([{"text": "a", "end_ms": 1500}])",
       R"([{"text": "c"}, {"text": "d", "end_ms": "9"}, {"text": "e", "end_ms": null}])",
       "a|c|d|e"},
      {"no final with numeric end: end test drops nothing",
       R"([{"text": "a"}, {"text": "b", "end_ms": "2000"}, 7])",
       R"([{"text": "c", "end_ms": 5}, {"text": "d", "end_ms": -3}])",
       "a|b|7|c|d"},
      {"negative final ends count as 0",
       R"([{"text": "a", "end_ms": -50}])",
       R"([{"text": "c", "end_ms": 0}, {"text": "d", "end_ms": -1}, {"text": "e", "end_ms": 1}])",
       "a|e"},
      {"huge ends compare by value",
       R"([{"text": "a", "end_ms": 9223372036854775806}])",
       R"([{"text": "c", "end_ms": 9223372036854775806}, {"text": "d", "end_ms": 1e300},
           {"text": "e", "end_ms": 18446744073709551615}])",
       "a|d|e"},
      {"without ends the key decides: same times with another text or speaker is kept",
       R"([{"text": "a", "start_ms": 1}, {"text": "b", "start_ms": 5, "speaker": 1}])",
       R"([{"text": "b", "start_ms": 5, "speaker": 2}, {"text": "b", "start_ms": 5, "speaker": 1},
           {"text": "a", "start_ms": 1.0}, {"text": "x", "start_ms": 1}])",
       "a|b|b|x"},
      {"end marker with blanks is ordinary text",
       "[]",
       R"([{"text": " <end>"}, {"text": "<END>"}])",
       " <end>|<END>"},
  };
  for (const auto& c : cases) {
    ordered_json finals = j(c.finals);
    ordered_json tail = j(c.tail);
    const ordered_json finals_before = finals;
    const ordered_json tail_before = tail;
    ordered_json saved = engine::build_save_tokens_with_live_tail(finals, tail);
    EXPECT_EQ(texts(saved), c.texts) << c.name;
    EXPECT_EQ(finals, finals_before) << c.name;
    EXPECT_EQ(tail, tail_before) << c.name;
  }
}

TEST(BuildSaveTokens, TailCopiesAreMarkedFinalAndHistoryIsNotRemarked) {
  ordered_json finals = j(R"([{"text": "a", "end_ms": 100, "is_final": 1}])");
  ordered_json tail = j(R"([{"text": "b", "start_ms": 100, "end_ms": 200, "is_final": false, "confidence": 0.5}])");
  ordered_json saved = engine::build_save_tokens_with_live_tail(finals, tail);
  EXPECT_EQ(saved.dump(), R"([{"text":"a","end_ms":100,"is_final":1},)"
                          R"({"text":"b","start_ms":100,"end_ms":200,"is_final":true,"confidence":0.5}])");
  EXPECT_EQ(tail[0]["is_final"], false);

  ordered_json no_tail = engine::build_save_tokens_with_live_tail(finals, j(R"([{"text": "<end>"}])"));
  EXPECT_EQ(no_tail, finals);
}

TEST(BuildSaveTokens, NonAsciiKeysCompareExactly) {
  ordered_json finals = j(R"([{"text": "\u4f60\u597d", "start_ms": 0, "end_ms": 10}])");
  ordered_json tail = j(R"([{"text": "\u4f60\u597d", "start_ms": 0, "end_ms": 10},
                            {"text": "\u4f60\u597d!", "start_ms": 20, "end_ms": 30}])");
  ordered_json saved = engine::build_save_tokens_with_live_tail(finals, tail);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["text"], "\u4f60\u597d!");
}
