#include "common/dotenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/env.h"
#include "unit/support/temp_dir.h"

using namespace tirsano::common;
namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> parse_map(const std::string& text,
                                             std::map<std::string, std::string> outside = {}) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : parse_dotenv(text, [&](const std::string& name) -> std::optional<std::string> {
         auto it = outside.find(name);
         if (it == outside.end()) return std::nullopt;
         return it->second;
       }))
    out[k] = v;
  return out;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST(DotenvParse, Rules) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  } cases[] = {
      {"A=1", "A", "1"},
      {"export B=two", "B", "two"},
      {"C = spaced value  ", "C", "spaced value"},
      {"D=value # comment", "D", "value"},
      {"E=a#b", "E", "a#b"},
      {"F='single # kept ${A}'", "F", "single # kept ${A}"},
      {"G=\"dq\\nline\\t\\\"q\\\"\"", "G", "dq\nline\t\"q\""},
      {"H=\"quoted\" # trailing", "H", "quoted"},
      {"I=${OUTSIDE}", "I", "from-env"},
      {"J=${MISSING:-fallback}", "J", "fallback"},
      {"K=\"${OUTSIDE}-x\"", "K", "from-env-x"},
      {"L=\"multi\nline\"", "L", "multi\nline"},
      {"M=", "M", ""},
  };
  for (const auto& c : cases) {
    auto m = parse_map(c.text, {{"OUTSIDE", "from-env"}});
    ASSERT_TRUE(m.count(c.key)) << c.text;
    EXPECT_EQ(m[c.key], c.value) << c.text;
  }
}

TEST(DotenvParse, CommentsBareNamesAndEarlierValues) {
  auto m = parse_map("# comment\n\nBARE\nFIRST=1\nSECOND=${FIRST}2\n  # indented comment\n");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["SECOND"], "12");
}

TEST(DotenvLoad, NearestFileWinsAndProcessEnvironmentWins) {
  tirsano::testing::TempDir tmp("tirsano-dotenv");
  write_file(tmp.path() / ".env", "TIRSANO_T_OUTER=outer\nTIRSANO_T_BOTH=outer\n");
  write_file(tmp.path() / "a" / "b" / ".env", "TIRSANO_T_INNER=inner\nTIRSANO_T_SET=file\n");
  fs::create_directories(tmp.path() / "a" / "b" / "c");
  env_set("TIRSANO_T_SET", "process");
  load_dotenv_from(tmp.path() / "a" / "b" / "c");
  EXPECT_EQ(env_get("TIRSANO_T_INNER").value_or("?"), "inner");
  EXPECT_EQ(env_get("TIRSANO_T_SET").value_or("?"), "process");
  EXPECT_FALSE(env_get("TIRSANO_T_OUTER").has_value());  // only the first file found is read
  EXPECT_EQ(find_dotenv(tmp.path() / "a"), tmp.path() / ".env");
  for (auto n : {"TIRSANO_T_INNER", "TIRSANO_T_SET"}) env_unset(n);
}

TEST(DotenvLoad, MissingFileIsNoError) {
  tirsano::testing::TempDir tmp("tirsano-dotenv");
  fs::create_directories(tmp.path() / "x");
  if (!find_dotenv(tmp.path() / "x")) {
    EXPECT_NO_THROW(load_dotenv_from(tmp.path() / "x"));
  }
}
