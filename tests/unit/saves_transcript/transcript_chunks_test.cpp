#include "saves/transcript_chunks.h"

#include <gtest/gtest.h>

#include "chunk_test_support.h"
#include "common/json_output.h"

using namespace saves_transcript_test;
using tirsano::saves::apply_word_times;
using tirsano::saves::build_transcript_chunks;
using tirsano::saves::format_word_times;
using tirsano::saves::TranscriptChunk;
using tirsano::saves::WordMark;

namespace {

struct WalkCase {
  std::string name;
  std::vector<ordered_json> tokens;
  bool endpoint_detection = true;
  // A list, so one braced chunk is not read as a copy of it.
  std::vector<ordered_json> expected;  // chunks as written, word_times included
};

ordered_json with_word_times(ordered_json c, std::string word_times) {
  c["word_times"] = word_times;
  return c;
}

std::vector<TranscriptChunk> walk(const ordered_json& log, bool endpoint_detection) {
  auto chunks = build_transcript_chunks(log, endpoint_detection, false);
  apply_word_times(chunks);
  return chunks;
}

}  // namespace

TEST(TranscriptChunks, WalkTable) {
  const ordered_json N = nullptr;
  const std::vector<WalkCase> cases = {
      {"pieces of one speaker join with their own spaces",
       {tok("Hel", 1, "en", 0, 100), tok("lo", 1, "en", 100, 200), tok(" world", 1, "en", 300, 500)},
       true,
       {with_word_times(chunk(1, "en", 0, 500, "Hello world"), "0:0 6:300")}},
      {"ends trimmed and inner runs collapsed",
       {tok("  a", 1, "en", 0, 10), tok(" \t\n b  ", 1, "en", 20, 30)},
       true,
       {with_word_times(chunk(1, "en", 0, 30, "a b"), "0:0 2:20")}},
      {"speaker 1, 2, 1 gives three chunks",
       {tok("a", 1, "en", 0, 1), tok(" b", 2, "en", 2, 3), tok(" c", 1, "en", 4, 5)},
       true,
       {with_word_times(chunk(1, "en", 0, 1, "a"), "0:0"), with_word_times(chunk(2, "en", 2, 3, "b"), "0:2"),
        with_word_times(chunk(1, "en", 4, 5, "c"), "0:4")}},
      {"number 1 and text 1 differ",
       {tok("a", 1, "en", 0, 1), tok(" b", "1", "en", 2, 3)},
       true,
       {with_word_times(chunk(1, "en", 0, 1, "a"), "0:0"), with_word_times(chunk("1", "en", 2, 3, "b"), "0:2")}},
      {"1 and 1.0 are the same speaker",
       {tok("a", 1, "en", 0, 1), tok(" b", 1.0, "en", 2, 3)},
       true,
       {with_word_times(chunk(1, "en", 0, 3, "a b"), "0:0 2:2")}},
      {"tokens without speaker share a null speaker",
       {tok("a", N, "en", 0, 1), tok(" b", N, "en", 2, 3)},
       true,
       {with_word_times(chunk(N, "en", 0, 3, "a b"), "0:0 2:2")}},
      {"a token without speaker after speaker 1 starts a chunk",
       {tok("a", 1, "en", 0, 1), tok(" b", N, "en", 2, 3)},
       true,
       {with_word_times(chunk(1, "en", 0, 1, "a"), "0:0"), with_word_times(chunk(N, "en", 2, 3, "b"), "0:2")}},
      {"language change splits",
       {tok("a", 1, "en", 0, 1), tok(" b", 1, "es", 2, 3), tok(" c", 1, N, 4, 5)},
       true,
       {with_word_times(chunk(1, "en", 0, 1, "a"), "0:0"), with_word_times(chunk(1, "es", 2, 3, "b"), "0:2"),
        with_word_times(chunk(1, N, 4, 5, "c"), "0:4")}},
      {"<end> cuts with endpoint detection; repeats and leading ones add nothing",
       {tok("<end>", 1, "en", 0, 0), tok("a", 1, "en", 0, 1), tok("<end>", N, N, N, N), tok("<end>", N, N, N, N),
        tok(" b", 1, "en", 2, 3), tok("<end>", 1, "en", 4, 4, false)},
       true,
       {with_word_times(chunk(1, "en", 0, 1, "a"), "0:0"), with_word_times(chunk(1, "en", 2, 3, "b"), "0:2")}},
      {"<end> is text without endpoint detection",
       {tok("a", 1, "en", 0, 1), tok("<end>", 1, "en", 2, 3)},
       false,
       {with_word_times(chunk(1, "en", 0, 3, "a<end>"), "0:0")}},
      {"non-final tokens and non-maps are skipped",
       {tok("a", 1, "en", 0, 1), tok(" zz", 1, "en", 1, 2, false), ordered_json("stray"), ordered_json(5),
        tok(" b", 1, "en", 2, 3)},
       true,
       {with_word_times(chunk(1, "en", 0, 3, "a b"), "0:0 2:2")}},
      {"only white space is dropped", {tok("  ", 1, "en", 0, 1), tok("\t", 1, "en", 1, 2)}, true, ordered_json::array()},
      {"tokens without string text split chunks but add no text",
       {tok("a", 1, "en", 0, 1), tok(N, 2, "en", 2, 3), tok(7, 2, "en", 3, 4), tok(" b", 1, "en", 5, 6)},
       true,
       {with_word_times(chunk(1, "en", 0, 1, "a"), "0:0"), with_word_times(chunk(1, "en", 5, 6, "b"), "0:5")}},
      {"first token without start_ms gives null start and no mark for it",
       {tok("a", 1, "en", N, 1), tok(" b", 1, "en", 2, 3)},
       true,
       {with_word_times(chunk(1, "en", N, 3, "a b"), "2:2")}},
      {"last token without end_ms keeps the last numeric end",
       {tok("a", 1, "en", 0, 900), tok(" b", 1, "en", 1, N)},
       true,
       {with_word_times(chunk(1, "en", 0, 900, "a b"), "0:0 2:1")}},
      {"the last numeric end wins even when it is earlier",
       {tok("a", 1, "en", 0, 900), tok("b", 1, "en", 1, 1500), tok("c", 1, "en", 2, 1200)},
       true,
       {with_word_times(chunk(1, "en", 0, 1200, "abc"), "0:0")}},
      {"no end anywhere keeps the first token's end value",
       {tok("a", 1, "en", 0, "x"), tok("b", 1, "en", 1, N)},
       true,
       {with_word_times(chunk(1, "en", 0, "x", "ab"), "0:0")}},
      {"reals are kept as received",
       {tok("a", 1, "en", 10.5, 20.25)},
       true,
       {with_word_times(chunk(1, "en", 10.5, 20.25, "a"), "0:10")}},
      {"no marks when no start is a number",
       {tok("a", 1, "en", "0", 1)},
       true,
       {chunk(1, "en", "0", 1, "a")}},
      // The joined text decides; marks made piece by piece would disagree.
      {"a character split between two tokens is whole, without marks",
       {tok("caf\xc3", 1, "en", 0, 1), tok("\xa9 ok", 1, "en", 2, 3)},
       true,
       {chunk(1, "en", 0, 3, "caf\xc3\xa9 ok")}},
      {"bytes that are not UTF-8 are replaced; marks kept when they agree",
       {tok("a\xff", 1, "en", 0, 1), tok(" b", 1, "en", 2, 3)},
       true,
       {with_word_times(chunk(1, "en", 0, 3, "a\xef\xbf\xbd b"), "0:0 3:2")}},
      {"a replacement character as sent is text like any other",
       {tok("\xef\xbf\xbd", 1, "en", 0, 1), tok(" b", 1, "en", 2, 3)},
       true,
       {with_word_times(chunk(1, "en", 0, 3, "\xef\xbf\xbd b"), "0:0 2:2")}},
      {"invalid bytes alone are not white space",
       {tok(" \xff ", 1, "en", 0, 1)},
       true,
       {with_word_times(chunk(1, "en", 0, 1, "\xef\xbf\xbd"), "0:0")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_json(walk(log_of(c.tokens), c.endpoint_detection)), ordered_json(c.expected)) << c.name;
  }
}

TEST(TranscriptChunks, EmptyLogs) {
  ordered_json no_tokens = ordered_json::array({{{"mta", {{"active", false}}}}});
  for (const auto& log : {ordered_json::array(), no_tokens, log_of({tok("a", 1, "en", 0, 1, false)})}) {
    EXPECT_TRUE(walk(log, true).empty()) << log.dump();
  }
}

TEST(TranscriptChunks, TokensFromSeveralMessagesFormOneStream) {
  ordered_json log = ordered_json::array({{{"tokens", {tok("a", 1, "en", 0, 1)}}}, {{"tokens", {tok("b", 1, "en", 2, 3)}}}});
  EXPECT_EQ(as_json(walk(log, true)), ordered_json::array({with_word_times(chunk(1, "en", 0, 3, "ab"), "0:0")}));
}

TEST(TranscriptChunks, MalformedLogsThrow) {
  const std::vector<ordered_json> logs = {
      nullptr,
      ordered_json::object(),
      ordered_json::array({"not a map"}),
      ordered_json::array({{{"tokens", nullptr}}}),
      ordered_json::array({{{"tokens", "abc"}}}),
  };
  for (const auto& log : logs) {
    EXPECT_THROW(build_transcript_chunks(log, true, false), std::invalid_argument) << log.dump();
  }
}

TEST(TranscriptChunks, TranslatedTokensAreWalkedLikeSpokenOnes) {
  auto hola = tok(" Hola", 1, "es", 400, 500);
  hola["translation_status"] = "translation";
  const auto chunks = walk(log_of({tok("Hello", 1, "en", 0, 300), hola, tok(" again", 1, "en", 600, 700)}), true);
  EXPECT_EQ(as_json(chunks), ordered_json::array({with_word_times(chunk(1, "en", 0, 300, "Hello"), "0:0"),
                                                  with_word_times(chunk(1, "es", 400, 500, "Hola"), "0:400"),
                                                  with_word_times(chunk(1, "en", 600, 700, "again"), "0:600")}));
}

TEST(TranscriptChunks, WordTimesTextAndFileKeyOrder) {
  EXPECT_EQ(format_word_times({{0, 1200}, {6, 1450}}), "0:1200 6:1450");
  EXPECT_EQ(format_word_times({{0, -5}, {2, 0}}), "0:-5 2:0");
  auto chunks = walk(log_of({tok("Hello", 2, "en", 1200, 1300), tok(" world", 2, "en", 1450, 1600)}), true);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].word_marks.empty());
  EXPECT_EQ(tirsano::common::dumps_saved(as_json(chunks)),
            "[\n    {\n        \"speaker\": 2,\n        \"language\": \"en\",\n        \"start_ms\": 1200,\n"
            "        \"end_ms\": 1600,\n        \"text\": \"Hello world\",\n"
            "        \"word_times\": \"0:1200 6:1450\"\n    }\n]");
}
