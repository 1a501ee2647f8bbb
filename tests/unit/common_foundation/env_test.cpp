#include "common/env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tirsano::common;

TEST(EnvInt, ParsesLikeTheSettingsReader) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t expected;
  } cases[] = {
      {nullptr, 5}, {"", 5},     {"   ", 5},     {" 7 ", 7},    {"+7", 7},     {"-3", -3},
      {"7.0", 5},   {"0x10", 5}, {"1_000", 1000}, {"1__0", 5},  {"_1", 5},     {"1_", 5},
      {"abc", 5},   {"+", 5},    {"\xe3\x80\x80" "9" "\xc2\xa0", 9},
      {"99999999999999999999999", 5},
  };
  for (const auto& c : cases) {
    if (c.value)
      env_set("TIRSANO_TEST_INT", c.value);
    else
      env_unset("TIRSANO_TEST_INT");
    EXPECT_EQ(_env_int("TIRSANO_TEST_INT", 5), c.expected) << (c.value ? c.value : "<unset>");
  }
  env_unset("TIRSANO_TEST_INT");
}

TEST(EnvTruthy, AcceptsOnlyTheFourWords) {
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {
      {nullptr, false}, {"", false},   {" Yes ", true}, {"TRUE", true},   {"on", true},
      {"1", true},      {"y", false},  {"0", false},    {"enabled", false},
  };
  for (const auto& c : cases) {
    if (c.value)
      env_set("TIRSANO_TEST_FLAG", c.value);
    else
      env_unset("TIRSANO_TEST_FLAG");
    EXPECT_EQ(_env_truthy("TIRSANO_TEST_FLAG"), c.expected) << (c.value ? c.value : "<unset>");
  }
  env_unset("TIRSANO_TEST_FLAG");
}

TEST(EnvLayer, ConcurrentSetAndGetSeeWholeValues) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  const std::string a(200, 'a'), b(300, 'b');
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) env_set("SUPABASE_ACCESS_TOKEN", (i % 2) ? a : b);
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto v = env_get("SUPABASE_ACCESS_TOKEN");
        if (v && *v != a && *v != b) ++torn;
        (void)env_block();
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  env_unset("SUPABASE_ACCESS_TOKEN");
  EXPECT_FALSE(env_get("SUPABASE_ACCESS_TOKEN").has_value());
}
