#include "engine/final_token_history.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/soniox_continuation_context.h"

using tirsano::common::ordered_json;
namespace engine = tirsano::engine;

namespace {

ordered_json final_at(const ordered_json& start, const std::string& text = "w") {
  ordered_json t = {{"text", text}, {"is_final", true}};
  if (!start.is_discarded()) t["start_ms"] = start;
  return t;
}

// The texts of the held finals, joined.
std::string texts(const engine::FinalTokenHistory& h) {
  std::string out;
  for (const auto& t : h.to_json()) out += t.value("text", "?");
  return out;
}

engine::FinalTokenHistory held(std::initializer_list<std::pair<ordered_json, const char*>> finals) {
  engine::FinalTokenHistory h;
  for (const auto& [start, text] : finals) h.append(final_at(start, text));
  return h;
}

const ordered_json kMissing = ordered_json(ordered_json::value_t::discarded);

}  // namespace

TEST(FinalTokenHistory, StartOfReadsOnlyNumbers) {
  EXPECT_EQ(engine::FinalTokenHistory::start_of(final_at(1000)), 1000.0);
  EXPECT_EQ(engine::FinalTokenHistory::start_of(final_at(2000.7)), 2000.7);
  for (const ordered_json& odd : {ordered_json("1000"), ordered_json(nullptr), ordered_json::array({1}),
                                  ordered_json(true)}) {
    EXPECT_FALSE(engine::FinalTokenHistory::start_of(final_at(odd))) << odd.dump();
  }
  EXPECT_FALSE(engine::FinalTokenHistory::start_of(final_at(kMissing)));
  EXPECT_FALSE(engine::FinalTokenHistory::start_of(ordered_json("text")));
}

TEST(FinalTokenHistory, DropFromTable) {
  struct Case {
    const char* name;
    engine::FinalTokenHistory history;
    double from;
    bool dropped;
    const char* kept;
  } cases[] = {
      {"after every start", held({{1000, "a"}, {2000, "b"}}), 3000, false, "ab"},
      {"at a start", held({{1000, "a"}, {2000, "b"}, {3000, "c"}}), 2000, true, "a"},
      {"between starts", held({{1000, "a"}, {2000, "b"}, {3000, "c"}}), 2000.7, true, "ab"},
      {"before every start", held({{1000, "a"}, {2000, "b"}}), 0, true, ""},
      {"no numeric start is kept", held({{kMissing, "x"}, {1000, "a"}, {"1500", "t"}, {2000, "b"}}), 0, true,
       "xt"},
      {"out of order keeps the earlier ones in place",
       held({{1000, "a"}, {3000, "c"}, {2000, "b"}, {4000, "d"}}), 2500, true, "ab"},
      {"infinity drops nothing", held({{1000, "a"}}), std::numeric_limits<double>::infinity(), false, "a"},
      {"empty", held({}), 0, false, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.history.drop_from(c.from), c.dropped) << c.name;
    EXPECT_EQ(texts(c.history), c.kept) << c.name;
  }
}

TEST(FinalTokenHistory, AppendAfterDropsKeepsTheRule) {
  // After a drop from out-of-order starts the rest is ordered again, and later
  // drops and appends follow the same rule.
  auto h = held({{1000, "a"}, {3000, "c"}, {2000, "b"}});
  EXPECT_TRUE(h.drop_from(2500));
  h.append(final_at(2600, "n"));
  EXPECT_FALSE(h.drop_from(2700));
  EXPECT_TRUE(h.drop_from(1500));
  EXPECT_EQ(texts(h), "a");
  h.append(final_at(kMissing, "x"));
  h.append(final_at(500, "e"));
  EXPECT_TRUE(h.drop_from(400));
  EXPECT_EQ(texts(h), "x");
  EXPECT_EQ(h.size(), 1u);
}

TEST(FinalTokenHistory, TailAndWhole) {
  auto h = held({{1, "a"}, {2, "b"}, {3, "c"}});
  EXPECT_EQ(h.tail(2), ordered_json::array({final_at(2, "b"), final_at(3, "c")}));
  EXPECT_EQ(h.tail(9), h.to_json());
  EXPECT_EQ(h.tail(0), ordered_json::array());
  EXPECT_EQ(engine::FinalTokenHistory().to_json(), ordered_json::array());
}

// The continuation read from a tail of the history is the one read from all
// of it, over histories long enough to be cut: plain speech, short utterances,
// text without blanks, markers and translated tokens mixed in.
TEST(FinalTokenHistory, ContinuationFromTheTailEqualsTheWholeHistory) {
  const std::vector<std::vector<std::string>> vocabularies = {
      {" word"},
      {" word", " end.", " ok?"},
      {"piece", "x", "\u3002"},  // no blank at all
      {" \u4f60\u597d", "\u3002", "<end>"},
      {" a", " end.", "<end>", "<fin>", "  ", "piece", " long-sentence-part"},
  };
  // Past each length the tail doubles through (256, 512, 1024, 2048) and
  // past the last: every vocabulary meets every cut, with both bases.
  const std::vector<std::size_t> lengths = {300, 600, 1100, 2100, 3200};
  std::mt19937 rng(7);
  for (std::size_t round = 0; round < vocabularies.size() * lengths.size(); ++round) {
    const auto& vocab = vocabularies[round / lengths.size()];
    engine::FinalTokenHistory history;
    const std::size_t length = lengths[round % lengths.size()] + rng() % 50;
    for (std::size_t i = 0; i < length; ++i) {
      ordered_json t = final_at(static_cast<std::int64_t>(i), vocab[rng() % vocab.size()]);
      if (rng() % 9 == 0) t["translation_status"] = "translation";
      history.append(std::move(t));
    }
    const ordered_json base = {{"text", round % 2 ? "Meeting" : ""}};
    EXPECT_EQ(engine::context_with_continuation(base, history),
              engine::context_with_continuation(base, history.to_json()))
        << "round " << round;
  }
}

// Tokens are held packed: each comes back exactly as it went in (key order,
// integers apart from reals, text the provider sent however odd), also after
// an out-of-order drop moved the kept ones.
TEST(FinalTokenHistory, TokensComeBackExactlyAsAppended) {
  const std::vector<ordered_json> tokens = {
      ordered_json::parse(R"({"text":" hi","start_ms":1000,"end_ms":1200.5,"confidence":0.93,"is_final":true})"),
      ordered_json::parse(R"({"z":1,"a":{"nested":[1,2.0,"x",null]},"text":"\u00e9\u4f60","start_ms":3000})"),
      ordered_json::parse(R"({"start_ms":2000,"text":"b","speaker":"2","big":18446744073709551615,"neg":-5})"),
      {{"text", std::string("bad \xff\xfe utf-8")}, {"start_ms", 4000}},
      {{"text", "no start"}},
  };
  engine::FinalTokenHistory h;
  for (const auto& t : tokens) h.append(t);
  ordered_json all = h.to_json();
  ASSERT_EQ(all.size(), tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(all[i], tokens[i]) << i;
    EXPECT_EQ(all[i].dump(-1, ' ', false, ordered_json::error_handler_t::replace),
              tokens[i].dump(-1, ' ', false, ordered_json::error_handler_t::replace))
        << i;
  }
  EXPECT_TRUE(all[0]["start_ms"].is_number_integer());
  EXPECT_TRUE(all[0]["end_ms"].is_number_float());
  EXPECT_TRUE(all[1]["a"]["nested"][1].is_number_float());

  // 3000 is out of order before 2000: dropping from 2500 keeps 0, 2 and 4.
  EXPECT_TRUE(h.drop_from(2500));
  all = h.to_json();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], tokens[0]);
  EXPECT_EQ(all[1], tokens[2]);
  EXPECT_EQ(all[2], tokens[4]);
  h.append(tokens[3]);
  EXPECT_EQ(h.tail(1)[0].dump(-1, ' ', false, ordered_json::error_handler_t::replace),
            tokens[3].dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

TEST(FinalTokenHistory, ClearFreesWhatTheTokensTook) {
  engine::FinalTokenHistory h;
  for (int i = 0; i < 100; ++i) h.append(final_at(i * 10, std::string(10000, 'w')));
  ASSERT_GT(h.held_bytes(), 1000000u);
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_LT(h.held_bytes(), 64u);
  h.append(final_at(5, "again"));
  EXPECT_EQ(texts(h), "again");
}
