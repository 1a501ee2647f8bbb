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

// Some editors save a byte-order mark first; it belongs to no name.
TEST(DotenvParse, AByteOrderMarkAtTheStartIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    const char* name;
    std::string text;
    std::map<std::string, std::string> values;
  } cases[] = {
      {"before the first variable", bom + "TIRSANO_CLOUD_URL=http://127.0.0.1:9\nB=2\n",
       {{"TIRSANO_CLOUD_URL", "http://127.0.0.1:9"}, {"B", "2"}}},
      {"before export", bom + "export A=1", {{"A", "1"}}},
      {"before a comment", bom + "# note\nA=1", {{"A", "1"}}},
      {"a mark alone", bom, {}},
      {"only the first is a mark", bom + bom + "A=1", {{bom + "A", "1"}}},
      {"inside a value it stays", "A=" + bom + "x", {{"A", bom + "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_map(c.text), c.values);
  }
}

TEST(DotenvLoad, AFileStartingWithAByteOrderMarkKeepsItsFirstVariable) {
  tirsano::testing::TempDir tmp("tirsano-dotenv");
  write_file(tmp.path() / ".env", "\xEF\xBB\xBFTIRSANO_T_FIRST=one\nTIRSANO_T_SECOND=two\n");
  load_dotenv_from(tmp.path());
  EXPECT_EQ(env_get("TIRSANO_T_FIRST").value_or("?"), "one");
  EXPECT_EQ(env_get("TIRSANO_T_SECOND").value_or("?"), "two");
  for (auto n : {"TIRSANO_T_FIRST", "TIRSANO_T_SECOND"}) env_unset(n);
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

namespace {

// The values parsed from `text`, and what parsing wrote on standard error.
std::pair<std::map<std::string, std::string>, std::string> parse_with_stderr(const std::string& text) {
  ::testing::internal::CaptureStderr();
  auto values = parse_map(text);
  return {values, ::testing::internal::GetCapturedStderr()};
}

std::string warn_value(const std::string& key) {
  return "[warn] .env value of " + key + " left unexpanded: it expands past 64 KiB\n";
}

std::string warn_file(const std::string& key) {
  return "[warn] .env value of " + key + " left unexpanded: the file's values expand past 1 MiB\n";
}

}  // namespace

TEST(DotenvParse, ExpansionBounds) {
  const std::string full(MAX_DOTENV_EXPANSION_BYTES, 'x');
  const std::string big(60 * 1024, 'b');
  std::string many_refs = "BIG=" + big + "\n";
  for (int i = 0; i < 18; ++i) many_refs += "R" + std::to_string(i) + "=${BIG}\n";
  std::string open_value;
  for (int i = 0; i < 256 * 1024; ++i) open_value += "${";

  const struct {
    const char* name;
    std::string text;
    std::string key;
    std::string value;
    std::string err;
  } cases[] = {
      {"reference_up_to_the_bound", "F=" + full + "\nR=${F}\n", "R", full, ""},
      {"reference_past_the_bound", "F=" + full + "\nR=${F}y\n", "R", "${F}y", warn_value("R")},
      {"reference_itself_past_the_bound", "F=" + full + "\nR=\"y${F}\"\n", "R", "y${F}", warn_value("R")},
      {"fallback_past_the_bound", "R=${NONE:-" + full + "}y\n", "R", "${NONE:-" + full + "}y", warn_value("R")},
      {"long_literal_is_no_expansion", "L=" + full + full + "\n", "L", full + full, ""},
      {"file_total_first_values_expand", many_refs, "R16", big, warn_file("R17")},
      {"file_total_value_past_it_stays", many_refs, "R17", "${BIG}", warn_file("R17")},
      {"open_references_stay", "O=" + open_value + "\n", "O", open_value, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [values, err] = parse_with_stderr(c.text);
    ASSERT_TRUE(values.count(c.key));
    EXPECT_EQ(values[c.key], c.value);
    EXPECT_EQ(err, c.err);
  }
}

TEST(DotenvParse, NestedReferencesStayWithinTheBounds) {
  // Each line names the one before it four times: unbounded, 40 lines of it
  // would expand to some 4^40 bytes.
  std::string text = "V0=abcd\n";
  for (int i = 1; i <= 40; ++i) {
    const std::string prev = "${V" + std::to_string(i - 1) + "}";
    text += "V" + std::to_string(i) + "=" + prev + prev + prev + prev + "\n";
  }
  auto [values, err] = parse_with_stderr(text);
  std::size_t total = 0;
  for (const auto& [k, v] : values) total += v.size();
  EXPECT_LE(total, text.size() + (std::size_t{1} << 20));
  std::string v7;
  for (int i = 0; i < 16384; ++i) v7 += "abcd";
  EXPECT_EQ(values["V7"], v7);  // 64 KiB exactly
  EXPECT_EQ(values["V8"], "${V7}${V7}${V7}${V7}");
  EXPECT_NE(err.find(warn_value("V8")), std::string::npos) << err;
}

TEST(DotenvLoad, FilesOverOneMebibyteAreNotRead) {
  const std::string line = "TIRSANO_T_SIZE=read\n";
  const struct {
    const char* name;
    std::uintmax_t size;
    bool sparse;
    bool read;
  } cases[] = {
      {"at_the_bound", MAX_DOTENV_FILE_BYTES, false, true},
      {"one_byte_over", MAX_DOTENV_FILE_BYTES + 1, false, false},
      {"sparse_64_gib", std::uintmax_t{64} << 30, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tirsano::testing::TempDir tmp("tirsano-dotenv");
    const fs::path file = tmp.path() / ".env";
    if (c.sparse) {
      write_file(file, line);
      fs::resize_file(file, c.size);
    } else {
      // The setting, then one comment line up to the size.
      write_file(file, line + std::string(c.size - line.size() - 1, '#') + "\n");
    }
    ::testing::internal::CaptureStderr();
    load_dotenv_from(tmp.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(env_get("TIRSANO_T_SIZE").has_value(), c.read);
    EXPECT_EQ(err, c.read ? "" : "[warn] .env file over 1 MiB not read: " + file.string() + "\n");
    env_unset("TIRSANO_T_SIZE");
  }
}
