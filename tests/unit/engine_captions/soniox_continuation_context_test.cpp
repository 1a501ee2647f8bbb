#include "engine/soniox_continuation_context.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "unit/support/json_text.h"

using tirsano::common::ordered_json;
namespace engine = tirsano::engine;
using tirsano::common::codepoint_length;

namespace {
using tirsano::testing::j;

ordered_json final_token(const ordered_json& text) { return {{"text", text}, {"is_final", true}}; }

// Final source-language tokens with these texts.
ordered_json finals(std::initializer_list<const char*> texts) {
  ordered_json out = ordered_json::array();
  for (const char* t : texts) out.push_back(final_token(t));
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The worked example: two lines, with a translated token in between.
ordered_json worked_example_tokens() {
  ordered_json tokens = finals({"Hi", " there.", " How", " are", " you?", "<end>"});
  tokens.push_back({{"text", " Wie geht's?"}, {"is_final", true}, {"translation_status", "translation"}});
  for (const char* t : {"I'm", " fine.", " Thanks", " for", " asking"}) tokens.push_back(final_token(t));
  return tokens;
}
}  // namespace

TEST(Continuation, WorkedExample) {
  const ordered_json tokens = worked_example_tokens();
  EXPECT_EQ(engine::build_continuation_text(tokens), "How are you? I'm fine. Thanks for asking");
  const ordered_json base = j(R"({"text": " Team meeting "})");
  ordered_json context = engine::context_with_continuation(base, tokens);
  EXPECT_EQ(context.dump(), ordered_json({{"text",
                                           "Team meeting\n\nRecent conversation transcript:\n"
                                           "How are you? I'm fine. Thanks for asking"}})
                                .dump());
  EXPECT_EQ(base, j(R"({"text": " Team meeting "})"));
}

TEST(BuildContinuationText, Table) {
  struct Case {
    const char* name;
    ordered_json tokens;
    std::int64_t max_chars, max_utterances, max_words;
    std::string out;
  } cases[] = {
      {"null list", nullptr, 1200, 3, 100, ""},
      {"empty list", ordered_json::array(), 1200, 3, 100, ""},
      {"only translated",
       j(R"([{"text": "Hola", "is_final": true, "translation_status": "translation"}])"), 1200, 3, 100, ""},
      {"non-final and non-map ignored",
       j(R"([{"text": "a", "is_final": false}, {"text": "b"}, "c", 5, {"text": "d", "is_final": 1}])"), 1200, 3, 100,
       "d"},
      {"no blank inserted", finals({"Hel", "lo", " world"}), 1200, 3, 100, "Hello world"},
      {"marker with blanks breaks the line, capitals do not",
       finals({"a", " <end> ", "b", "<END>"}), 1200, 1, 100, "b<END>"},
      {"last three utterances", finals({"One. Two. Three. Four"}), 1200, 3, 100, "Two. Three. Four"},
      {"last three with a mark", finals({"One. Two. Three. Four?"}), 1200, 3, 100, "Two. Three. Four?"},
      {"lines are utterances", finals({"first part", "<fin>", "second part"}), 1200, 3, 100,
       "first part second part"},
      {"runs of markers and blank lines", finals({"<end>", "a", "<end>", "<fin>", " \t ", "<end>", "b", "<end>"}),
       1200, 2, 100, "a b"},
      {"line feed inside a token text breaks the line", finals({"x\n\ny", " z"}), 1200, 1, 100, "y z"},
      {"other white space collapses", finals({"a.\u2028b\r\u3000c"}), 1200, 3, 100, "a. b c"},
      {"mark without blank splits nothing", finals({"3.5 apples"}), 1200, 1, 100, "3.5 apples"},
      {"abbreviation splits", finals({"Eat e.g. apples"}), 1200, 1, 100, "apples"},
      {"CJK without blanks is one utterance", finals({"A. \u4f60\u597d\u3002\u8c22\u8c22\u3002"}), 1200, 1, 100,
       "\u4f60\u597d\u3002\u8c22\u8c22\u3002"},
      {"full-width marks split before blanks", finals({"\u597d\uff01 \u5417\uff1f \u662f"}), 1200, 2, 100,
       "\u5417\uff1f \u662f"},
      {"word limit", finals({"a b c d e"}), 1200, 3, 2, "d e"},
      {"limits below 1 count as 1", finals({"One. Two three"}), 0, 0, 0, "e"},
      {"text of other kinds", ordered_json::array({final_token(5), final_token(0), final_token(true),
                                                    final_token(nullptr), final_token(" x")}),
       1200, 3, 100, "5True x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::build_continuation_text(c.tokens, c.max_chars, c.max_utterances, c.max_words), c.out)
        << c.name;
}

TEST(BuildContinuationText, OneLineOf150WordsKeepsTheLast100) {
  ordered_json tokens = ordered_json::array();
  std::string expected;
  for (int i = 0; i < 150; ++i) {
    const std::string word(1, static_cast<char>('a' + i % 26));
    tokens.push_back(final_token((i ? " " : "") + word));
    if (i >= 50) expected += (i > 50 ? " " : "") + word;
  }
  EXPECT_EQ(engine::build_continuation_text(tokens), expected);
}

TEST(BuildContinuationText, LongHistoryKeepsItsLastUtterances) {
  for (const bool with_markers : {false, true}) {
    ordered_json tokens = ordered_json::array();
    for (int i = 1; i <= 3000; ++i) {
      tokens.push_back(final_token(" s" + std::to_string(i) + "."));
      if (with_markers && i % 7 == 0) tokens.push_back(final_token("<end>"));
    }
    EXPECT_EQ(engine::build_continuation_text(tokens), "s2998. s2999. s3000.") << with_markers;
  }
}

TEST(IsOriginalSpeechToken, Table) {
  struct Case {
    const char* token;
    bool original;
  } cases[] = {
      {R"({"is_final": true})", true},
      {R"({"is_final": true, "translation_status": null})", true},
      {R"({"is_final": true, "translation_status": "original"})", true},
      {R"({"is_final": true, "translation_status": "none"})", true},
      {R"({"is_final": true, "translation_status": " Translation "})", false},
      {R"({"is_final": true, "translation_status": "TRANSLATION"})", false},
      {R"({"is_final": true, "translation_status": "translations"})", true},
      {R"({"is_final": false})", false},
      {R"({"text": "x"})", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::_is_original_speech_token(j(c.token)), c.original) << c.token;
}

TEST(TrimTailOnWordBoundary, Table) {
  const std::string y79(79, 'y'), y80(80, 'y'), z20(20, 'z');
  struct Case {
    const char* name;
    std::string text;
    std::int64_t max_chars, max_words;
    std::string out;
  } cases[] = {
      {"worked example", "alpha beta gamma delta", 10, 100, "delta"},
      {"within limits, collapsed", "  a \n\u00a0b  ", 10, 100, "a b"},
      {"blank only", " \t\u3000", 10, 100, ""},
      {"empty", "", 10, 100, ""},
      {"word limit first", "a b c d", 100, 2, "c d"},
      {"cut inside a word", "one two three", 8, 100, "three"},
      {"cut at a word start drops that word", "one two three", 9, 100, "three"},
      {"cut before a blank drops the blank", "one two three", 6, 100, "three"},
      {"no blank in the tail", "hello world", 4, 100, "orld"},
      {"first blank at 79", "p " + y79 + " " + z20, 100, 100, z20},
      {"first blank at 80", "p " + y80 + " " + z20, 101, 100, y80 + " " + z20},
      {"no blank in the first 80", std::string(150, 'x') + " end", 100, 100, std::string(96, 'x') + " end"},
      {"characters, not bytes", "\u00e9\u00e9\u00e9\u00e9\u00e9 \u00e0\u00e0\u00e0\u00e0\u00e0", 5, 100,
       "\u00e0\u00e0\u00e0\u00e0\u00e0"},
      {"astral characters count once", "\U0001F600\U0001F600 \U0001F601\U0001F601", 3, 100,
       "\U0001F601\U0001F601"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::_trim_tail_on_word_boundary(c.text, c.max_chars, c.max_words), c.out) << c.name;
}

TEST(NonTextContextChars, Table) {
  struct Case {
    const char* context;
    std::int64_t chars;
  } cases[] = {
      {R"({"text": "anything at all"})", 2},
      {"{}", 2},
      {R"({"terms": ["\u00e9"], "text": "x"})", 15},
      {R"({"terms": ["\ud83d\ude00"]})", 15},
      {R"({"terms": ["a\"b"]})", 18},
      {R"({"terms": ["a\u0001"]})", 21},
      {R"({"general": [{"key": "k", "value": "v"}], "text": "t", "terms": ["a", "b"]})", 55},
  };
  for (const auto& c : cases) {
    ordered_json context = j(c.context);
    const ordered_json before = context;
    EXPECT_EQ(engine::_non_text_context_chars(context), c.chars) << c.context;
    EXPECT_EQ(context, before);
  }
}

TEST(ContextWithContinuation, NoContinuationGivesTheNormalizedBase) {
  const ordered_json translated =
      j(R"([{"text": "Hola", "is_final": true, "translation_status": "translation"}, {"text": "x"}])");
  for (const ordered_json& tokens : {ordered_json(nullptr), ordered_json::array(), translated}) {
    EXPECT_EQ(engine::context_with_continuation(j(R"({"text": " x ", "terms": [" t "], "bad": 1})"), tokens).dump(),
              R"({"text":"x","terms":["t"]})");
    EXPECT_EQ(engine::context_with_continuation(j(R"({"text": " "})"), tokens), ordered_json::object());
    EXPECT_EQ(engine::context_with_continuation(nullptr, tokens), ordered_json::object());
  }
}

TEST(ContextWithContinuation, TextPlacement) {
  const ordered_json tokens = finals({"Hello there."});
  EXPECT_EQ(engine::context_with_continuation(j(R"({"terms": ["a"], "general": [{"key": "k", "value": "v"}]})"),
                                              tokens)
                .dump(),
            R"({"general":[{"key":"k","value":"v"}],"terms":["a"],)"
            R"("text":"Recent conversation transcript:\nHello there."})");
  EXPECT_EQ(engine::context_with_continuation(j(R"({"terms": ["a"], "text": "mine", "general": [{"key": "k",
                                                 "value": "v"}]})"),
                                              tokens)
                .dump(),
            R"({"general":[{"key":"k","value":"v"}],"text":"mine\n\nRecent conversation transcript:\nHello there.",)"
            R"("terms":["a"]})");
  EXPECT_EQ(engine::context_with_continuation(nullptr, tokens).dump(),
            R"({"text":"Recent conversation transcript:\nHello there."})");
}

TEST(ContextWithContinuation, BudgetExample) {
  // The rest of the context measures 8900, the user's text has 40 characters,
  // and the continuation has 300: it is cut to its last 26, less its first word.
  ordered_json tokens = ordered_json::array();
  std::string continuation;
  for (int i = 1; i <= 49; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "a%03db", i);
    continuation += std::string(word) + " ";
  }
  continuation += "final1";
  tokens.push_back(final_token(continuation));
  ASSERT_EQ(engine::build_continuation_text(tokens), continuation);
  ASSERT_EQ(codepoint_length(continuation), 300u);

  const std::string user_text(40, 'u');
  ordered_json base = {{"general", {{{"key", "k"}, {"value", std::string(8864, 'v')}}}}, {"text", user_text}};
  ASSERT_EQ(engine::_non_text_context_chars(base), 8900);
  ordered_json context = engine::context_with_continuation(base, tokens);
  const std::string text = context["text"];
  EXPECT_EQ(text, user_text + "\n\nRecent conversation transcript:\na047b a048b a049b final1");
  EXPECT_LE(codepoint_length(text), 100u);
}

TEST(ContextWithContinuation, UserTextIsNeverCut) {
  const ordered_json tokens = worked_example_tokens();
  struct Case {
    const char* name;
    std::size_t user_chars;  // the rest of the context measures 2
    std::string added;       // what follows the user's text
  } cases[] = {
      {"user text fills the budget", 8998, ""},
      {"user text over the budget", 9500, ""},
      {"room for the separator and heading only", 8998 - 34, ""},
      {"room for one more character", 8998 - 35, "\n\nRecent conversation transcript:\ng"},
      {"room for the last word", 8998 - 40, "\n\nRecent conversation transcript:\nasking"},
  };
  for (const auto& c : cases) {
    const std::string user_text = repeat("\u00e9", static_cast<int>(c.user_chars));
    ordered_json context = engine::context_with_continuation(ordered_json{{"text", user_text}}, tokens);
    EXPECT_EQ(context["text"].get<std::string>(), user_text + c.added) << c.name;
    if (!c.added.empty()) {
      EXPECT_EQ(codepoint_length(context["text"].get<std::string>()) + 2, 9000u) << c.name;
    }
  }
}

TEST(ContextWithContinuation, NonAsciiOtherMembersCountOneEach) {
  const ordered_json tokens = finals({"Hi there"});
  const std::string user_text(40, 'u');
  // {"terms":["é…"]} measures 14 + n: with n = 8912 the 40-character user text
  // leaves 34, exactly the separator and heading, so nothing is added...
  ordered_json base = {{"text", user_text}, {"terms", {repeat("\u00e9", 8912)}}};
  ASSERT_EQ(engine::_non_text_context_chars(base), 14 + 8912);
  EXPECT_EQ(engine::context_with_continuation(base, tokens)["text"], user_text);
  // ...and five characters fewer let exactly the word "there" in.
  base["terms"][0] = repeat("\u00e9", 8907);
  EXPECT_EQ(engine::context_with_continuation(base, tokens)["text"],
            user_text + "\n\nRecent conversation transcript:\nthere");
}
