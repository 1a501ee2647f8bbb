#include "saves/translated_only_chunks.h"

#include <gtest/gtest.h>

#include "chunk_test_support.h"

using namespace saves_transcript_test;
using tirsano::saves::_build_translated_only_chunks;
using tirsano::saves::build_transcript_chunks;

namespace {

const ordered_json N = nullptr;

ordered_json tr(ordered_json text, ordered_json speaker, ordered_json language, ordered_json start_ms = nullptr,
                ordered_json end_ms = nullptr) {
  auto t = tok(text, speaker, language, start_ms, end_ms);
  t["translation_status"] = "translation";
  return t;
}

ordered_json end_tok() { return tok("<end>", N, N, N, N); }

struct Case {
  std::string name;
  std::vector<ordered_json> tokens;
  bool endpoint_detection;
  // A list, so one braced chunk is not read as a copy of it.
  std::vector<ordered_json> expected;
};

}  // namespace

TEST(TranslatedOnlyChunks, CasesTable) {
  auto speech_status = [](ordered_json t, ordered_json status) {
    t["translation_status"] = status;
    return t;
  };
  const std::vector<Case> cases = {
      {"worked example",
       {tok("Hello", 1, "en", 0, 400), tok(" world", 1, "en", 400, 800), tr("Hola", 1, "es"), tr(" mundo", 1, "es"),
        end_tok(), tok("Bye", 2, "en", 1000, 1300), tr("Adi\u00f3s", 2, "es")},
       true,
       {chunk(1, "es", 0, 800, "Hola mundo"), chunk(2, "es", 1000, 1300, "Adi\u00f3s")}},
      {"a translation before the speech waits for it",
       {tr("Bonjour", 3, "fr"), tok("Hi", 3, "en", 0, 500)},
       true,
       {chunk(3, "fr", 0, 500, "Bonjour")}},
      {"no translation tokens give nothing", {tok("a", 1, "en", 0, 1), tok(" b", 1, "en", 1, 2)}, true, ordered_json::array()},
      {"status compared exactly: other case or spaces make speech",
       {speech_status(tok("x", 1, "en", 0, 1), "Translation"), speech_status(tok("y", 1, "en", 1, 2), " translation")},
       true,
       ordered_json::array()},
      {"<end> is speech without endpoint detection",
       {tok("a", 1, "en", 0, 100), tr("A", 1, "es"), tok("<end>", 1, "en", 100, 200), tr(" B", 1, "es", 150, 180)},
       false,
       {chunk(1, "es", 0, 180, "A B")}},
      {"two end events, and one before any segment, add nothing",
       {end_tok(), tok("a", 1, "en", 0, 100), tr("A", 1, "es"), end_tok(), end_tok(), tok("b", 1, "en", 200, 300),
        tr("B", 1, "es")},
       true,
       {chunk(1, "es", 0, 100, "A"), chunk(1, "es", 200, 300, "B")}},
      {"a translation after an end joins the segment before it",
       {tok("a", 1, "en", 0, 100), end_tok(), tr("A", 1, "es", 50, 90), tok("b", 1, "en", 200, 300)},
       true,
       {chunk(1, "es", 0, 90, "A")}},
      {"a speaker without a segment joins the latest segment without speaker",
       {tok("a", N, "en", 0, 100), tr("A", 5, "es")},
       true,
       {chunk(N, "es", 0, 100, "A")}},
      {"a translation without speaker waits and a speech of any speaker without pending takes it",
       {tr("A", N, "es"), tok("a", 4, "en", 0, 100)},
       true,
       {chunk(4, "es", 0, 100, "A")}},
      {"speaker 2 and \"2\" share a key but start separate chunks",
       {tok("a", 2, "en", 0, 100), tr("A", "2", "es", N, 120), tok("b", "2", "en", 200, 300), tr("B", 2, "es")},
       true,
       {chunk(2, "es", 0, 120, "A"), chunk("2", "es", 200, 300, "B")}},
      {"an untaken translation becomes a chunk at the end; blank ones vanish",
       {tr("  ", 7, "de"), tr("Hallo", 8, "de", 5, 10), tok("a", 1, "en", 0, 100), tr("A", 1, "es")},
       true,
       {chunk(1, "es", 0, 100, "A"), chunk(8, "de", 5, 10, "Hallo")}},
      {"a later translation's end replaces the segment's, even when earlier",
       {tok("a", 1, "en", 0, 500), tr("A", 1, "es", N, 300)},
       true,
       {chunk(1, "es", 0, 300, "A")}},
      {"one usable time anchors both ends",
       {tok("a", 1, "en", N, 400), tr("A", 1, "es")},
       true,
       {chunk(1, "es", 400, 400, "A")}},
      {"segments without translation still stretch the bounds",
       {tok("a", 1, "en", 0, 100), tr("A", 1, "es"), tok(" b", 1, "en", 100, 900)},
       true,
       {chunk(1, "es", 0, 900, "A")}},
      {"non-final, non-map and non-text tokens are ignored",
       {tok("a", 1, "en", 0, 100), tr("X", 1, "es"), ordered_json(3), tok(5, 1, "en", 0, 1),
        tok("zz", 1, "en", 0, 1, false)},
       true,
       {chunk(1, "es", 0, 100, "X")}},
      {"the chunk language follows the latest translated segment",
       {tok("a", 1, "en", 0, 100), tr("A", 1, "es"), tok(" b", 1, "en", 100, 200), tr(" B", 1, "fr")},
       true,
       {chunk(1, "fr", 0, 200, "A B")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_json(_build_translated_only_chunks(log_of(c.tokens), c.endpoint_detection)), ordered_json(c.expected))
        << c.name;
  }
}

TEST(TranslatedOnlyChunks, EmptyAndAbsentLogs) {
  EXPECT_TRUE(_build_translated_only_chunks(nullptr, true).empty());
  EXPECT_TRUE(_build_translated_only_chunks(ordered_json::array(), true).empty());
  EXPECT_TRUE(_build_translated_only_chunks(ordered_json::array({ordered_json::object()}), true).empty());
}

TEST(TranslatedOnlyChunks, ChosenByTheChunkBuilderWithoutWordTimes) {
  auto log = log_of({tok("Hello", 1, "en", 0, 400), tr("Hola", 1, "es")});
  auto chunks = build_transcript_chunks(log, true, true);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].word_marks.empty());
  EXPECT_EQ(as_json(chunks), ordered_json::array({chunk(1, "es", 0, 400, "Hola")}));
}
