// ordered_json's object: nlohmann's ordered_map behaviour (insertion order,
// the first place and last value of a repeated key), with keys found
// through an index once it holds INDEX_FROM members.
#include "common/json_object_map.h"

#include <gtest/gtest.h>

#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/json_output.h"
#include "common/json_parse.h"

namespace tirsano::common {
namespace {

constexpr std::size_t INDEX_FROM = ordered_json::object_t::INDEX_FROM;

// Keys that do not sort in the order they are given.
std::string key(std::size_t i) { return "k" + std::to_string((i * 7919) % 100003) + "-" + std::to_string(i); }

ordered_json object_of(std::size_t n) {
  ordered_json o = ordered_json::object();
  for (std::size_t i = 0; i < n; ++i) o[key(i)] = i;
  return o;
}

std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

// Every member is found where it is, and a key that is not there is not.
void expect_consistent(const ordered_json& o) {
  std::size_t at = 0;
  for (auto it = o.begin(); it != o.end(); ++it, ++at) {
    const auto found = o.find(it.key());
    ASSERT_NE(found, o.end()) << it.key();
    EXPECT_EQ(found.key(), it.key());
    EXPECT_EQ(&*found, &*it) << it.key();
  }
  EXPECT_FALSE(o.contains("absent"));
  EXPECT_EQ(o.count("absent"), 0u);
}

const std::size_t SIZES[] = {0, 1, INDEX_FROM - 1, INDEX_FROM, INDEX_FROM + 1, 2 * INDEX_FROM + 3, 1000};

TEST(IndexedOrderedMap, ReadsAsNlohmannsOrderedMapDoes) {
  auto wide = [](const std::string& repeat) {
    std::string text = "{";
    for (std::size_t i = 0; i < 300; ++i) text += "\"" + key(i) + "\": " + std::to_string(i) + ", ";
    return text + repeat + "}";
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"small", R"({"b": 1, "a": {"d": [1, {"z": 0, "y": 1}], "c": null}})"},
      {"a repeated key, small", R"({"a": 1, "b": 2, "a": 3})"},
      {"wide", wide("\"last\": 0")},
      {"a repeated key, wide: first place, last value", wide("\"" + key(3) + "\": \"again\", \"" + key(299) + "\": 1")},
      {"a key repeated before the index is built",
       R"({"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7, "h": 8, "i": 9, "j": 10, "k": 11, "l": 12,
          "m": 13, "n": 14, "o": 15, "p": 16, "q": 17, "a": "again", "r": 18})"},
      {"empty key and keys that differ only late", R"({"": 1, "abcdefgh1": 2, "abcdefgh2": 3, "": 4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ordered_json ours = parse_outside_json(c.text);
    EXPECT_EQ(ours.dump(), nlohmann::ordered_json::parse(c.text).dump());
    EXPECT_EQ(parse_outside_json_verbatim(c.text), ours);
    expect_consistent(ours);
  }
}

TEST(IndexedOrderedMap, InsertFindAndEraseAtEverySize) {
  for (const std::size_t n : SIZES) {
    SCOPED_TRACE(n);
    ordered_json o = object_of(n);
    ASSERT_EQ(o.size(), n);
    expect_consistent(o);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(o.at(key(i)), i);

    // Assigning to a key already there keeps its place.
    if (n > 0) {
      o[key(n / 2)] = "changed";
      EXPECT_EQ(keys_of(o), keys_of(object_of(n)));
      EXPECT_EQ(o[key(n / 2)], "changed");
    }

    // Erased by key (first, middle, last) and by range: the rest keep their
    // order and are still found; an erased key is gone, and comes back at
    // the end.
    std::vector<std::string> expected = keys_of(o);
    auto erase_key = [&](const std::string& k) {
      EXPECT_EQ(o.erase(k), 1u);
      std::erase(expected, k);
    };
    if (n >= 3) {
      erase_key(key(0));
      erase_key(key(n / 2));
      erase_key(key(n - 1));
      EXPECT_EQ(o.erase(key(0)), 0u);
    }
    if (o.size() >= 4) {
      const auto first = std::next(o.begin());
      o.erase(first, std::next(first, 2));
      expected.erase(expected.begin() + 1, expected.begin() + 3);
    }
    EXPECT_EQ(keys_of(o), expected);
    expect_consistent(o);
    for (const auto& k : expected) EXPECT_TRUE(o.contains(k)) << k;
    if (n >= 3) {
      EXPECT_FALSE(o.contains(key(0)));
      o[key(0)] = "back";
      EXPECT_EQ(keys_of(o).back(), key(0));
      expect_consistent(o);
    }
    o.clear();
    o[key(1)] = 1;
    EXPECT_EQ(keys_of(o), std::vector<std::string>{key(1)});
    expect_consistent(o);
  }
}

TEST(IndexedOrderedMap, CopiesAndMovesKeepTheirOwnIndex) {
  for (const std::size_t n : SIZES) {
    SCOPED_TRACE(n);
    ordered_json original = object_of(n);
    ordered_json copy = original;
    copy["added"] = true;
    if (n > 0) copy.erase(key(0));
    EXPECT_EQ(original, object_of(n));
    EXPECT_FALSE(original.contains("added"));
    expect_consistent(original);
    expect_consistent(copy);

    ordered_json::object_t members = std::move(original.get_ref<ordered_json::object_t&>());
    EXPECT_EQ(members.size(), n);
    const auto& left = original.get_ref<const ordered_json::object_t&>();
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(left.find(key(0)), left.end());
    original["new"] = 1;  // what was moved from is usable
    EXPECT_EQ(keys_of(original), std::vector<std::string>{"new"});
    EXPECT_EQ(ordered_json(std::move(members)), object_of(n));

    copy = original;  // assigned over a wide one
    expect_consistent(copy);
    EXPECT_EQ(copy, original);
  }
}

TEST(IndexedOrderedMap, MembersAddedInBulkKeepTheirFirstPlace) {
  const ordered_json wide = object_of(200);
  ordered_json target = {{"x", 1}, {key(5), "mine"}};

  target.update(wide);  // assigns: key(5) keeps its place, takes the new value
  EXPECT_EQ(target.size(), 201u);
  EXPECT_EQ(target.begin().key(), "x");
  EXPECT_EQ(std::next(target.begin()).key(), key(5));
  EXPECT_EQ(target[key(5)], 5);
  expect_consistent(target);

  ordered_json inserted = {{key(7), "mine"}};
  inserted.insert(wide.begin(), wide.end());  // inserts: what is there stays
  EXPECT_EQ(inserted.size(), 200u);
  EXPECT_EQ(inserted[key(7)], "mine");
  expect_consistent(inserted);

  const ordered_json::object_t from_range(wide.get_ref<const ordered_json::object_t&>().begin(),
                                          wide.get_ref<const ordered_json::object_t&>().end());
  EXPECT_EQ(ordered_json(from_range), wide);
  expect_consistent(ordered_json(from_range));

  // Members given twice to the constructor are both kept, and the key is
  // found at its first place, as a scan finds it.
  std::vector<std::pair<std::string, ordered_json>> pairs;
  for (std::size_t i = 0; i < 2 * INDEX_FROM; ++i) pairs.emplace_back(key(i % INDEX_FROM), i);
  const ordered_json::object_t repeated(pairs.begin(), pairs.end());
  EXPECT_EQ(repeated.size(), 2 * INDEX_FROM);
  EXPECT_EQ(repeated.at(key(3)), 3);
  EXPECT_EQ(repeated.find(key(3)), repeated.begin() + 3);
}

// The processor time this thread has used: a wait for a core on a busy
// machine is not the reader's.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(IndexedOrderedMap, WideObjectsReadInLinearTime) {
  // With a scan per key the scanning reader takes minutes of processor time
  // for these; the indexed one well under a second, 10 s in the sanitizer
  // build.
  std::string members;
  for (std::size_t i = 0; i < 200000; ++i) members += (i ? ",\"" : "\"") + key(i) + "\":" + std::to_string(i % 10);
  const double start = thread_cpu_seconds();
  const ordered_json plain = parse_outside_json("[{" + members + "}]");
  // A lone surrogate takes the verbatim reader's own way of building values.
  const ordered_json verbatim = parse_outside_json_verbatim("[{" + members + ",\"s\":\"\\ud83d\"}]");
  std::size_t written = 0;
  dump_saved(verbatim, [&](std::string_view piece) { written += piece.size(); });
  EXPECT_LT(thread_cpu_seconds() - start, 30.0);
  ASSERT_EQ(plain[0].size(), 200000u);
  ASSERT_EQ(verbatim[0].size(), 200001u);
  EXPECT_EQ(verbatim[0]["s"], "\xed\xa0\xbd");
  EXPECT_EQ(std::prev(verbatim[0].end()).key(), "s");
  EXPECT_GT(written, members.size());
}

}  // namespace
}  // namespace tirsano::common
