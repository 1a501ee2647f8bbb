#include "saves/appdata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "test_support.h"
#include "unit/support/elapsed.h"

using namespace tirsano::saves;
using namespace saves_test;

namespace {

using tirsano::testing::seconds_since;

std::vector<std::string> tmp_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : list_dir(dir))
    if (name.ends_with(".tmp")) out.push_back(name);
  return out;
}

// A sticky folder where the target belongs to root: an unprivileged rename
// over it fails with EPERM for real.
std::string root_owned_target_in_sticky_folder(const std::string& dir) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 01777);
  const std::string target = dir + "/saves_list.json";
  write_file(target, "[1]");
  return target;
}

}  // namespace

TEST(AppData, BaseFollowsAppdataOrHome) {
  TempDir tmp;
  EnvScope env;
  env.set("HOME", tmp / "home");
  for (const std::string& unset_value : {std::string("<unset>"), std::string("")}) {
    if (unset_value == "<unset>") {
      env.unset("APPDATA");
    } else {
      env.set("APPDATA", unset_value);
    }
    const std::string expected = tmp / "home/Library/Application Support/tirsano";
    EXPECT_EQ(get_base_appdata_dir(), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
  }
  env.set("APPDATA", tmp / "x/");  // missing, with a trailing separator
  EXPECT_EQ(get_appdata_dir(), tmp / "x/tirsano");
  EXPECT_EQ(get_saves_dir(), tmp / "x/tirsano/saves");
  EXPECT_EQ(get_logs_dir(), tmp / "x/tirsano/logs");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "x/tirsano/saves"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "x/tirsano/logs"));
}

TEST(AppData, SavesInTheWayAndBaseInTheWay) {
  TempDir tmp;
  EnvScope env;
  env.set("APPDATA", tmp.path());
  std::filesystem::create_directories(tmp / "tirsano");
  write_file(tmp / "tirsano/saves", "not a folder");
  EXPECT_EQ(get_saves_dir(), tmp / "tirsano/saves");  // no error here

  std::filesystem::create_directories(tmp / "b3");
  write_file(tmp / "b3/tirsano", "a file where the base goes");
  env.set("APPDATA", tmp / "b3");
  EXPECT_THROW(get_saves_dir(), std::system_error);
  EXPECT_THROW(get_logs_dir(), std::system_error);
}

TEST(AppData, TimestampFormat) {
  const std::string ts = get_formatted_timestamp();
  ASSERT_TRUE(std::regex_match(ts, std::regex(R"(\d{8}_\d{6})"))) << ts;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  EXPECT_EQ(ts.substr(0, 4), std::to_string(tm.tm_year + 1900));
}

TEST(AppData, UnusedTimestampSkipsATakenSecond) {
  TempDir tmp;
  const std::string first = get_unused_session_timestamp(tmp.path());
  write_file(tmp / transcript_file_name(first), "[]");
  const std::string second = get_unused_session_timestamp(tmp.path());
  EXPECT_NE(second, first);
  EXPECT_GT(second, first);
  EXPECT_FALSE(exists(tmp / transcript_file_name(second)));
  EXPECT_EQ(transcript_file_name("20260203_090507"), "processed_transcription_20260203_090507.json");
}

// An audio file an interrupted save left (its transcript gone or never
// written) takes its second as a transcript does: it is never replaced.
TEST(AppData, UnusedTimestampSkipsASecondWhoseAudioIsLeft) {
  for (const char* extension : {".m4a", ".wav"}) {
    TempDir tmp;
    const std::string first = get_unused_session_timestamp(tmp.path());
    write_file(tmp / session_file_name(first, extension), "audio");
    const std::string second = get_unused_session_timestamp(tmp.path());
    EXPECT_GT(second, first) << extension;
    for (const char* other : {".json", ".m4a", ".wav"}) EXPECT_FALSE(exists(tmp / session_file_name(second, other)));
  }
}

TEST(WriteJsonAtomic, FileFormAndMissingFolder) {
  TempDir tmp;
  const std::string empty_path = tmp / "deeper/still/empty.json";
  write_json_atomic(empty_path, ordered_json::array());
  EXPECT_EQ(read_file(empty_path), "[]");

  ordered_json data = ordered_json::array({{{"name", "Caf\u00e9"}}});
  write_json_atomic(tmp / "cafe.json", data);
  EXPECT_EQ(read_file(tmp / "cafe.json"), "[\n    {\n        \"name\": \"Caf\\u00e9\"\n    }\n]");

  ordered_json mixed = ordered_json::parse(
      R"({"z": 1, "a": [], "m": {}, "f": 2.0, "u": "a/b \ud83d\ude00 \"q\" \\ \b\f\n\r\t \u0001", "t": true, "n": null})");
  write_json_atomic(tmp / "mixed.json", mixed);
  EXPECT_EQ(read_file(tmp / "mixed.json"),
            "{\n    \"z\": 1,\n    \"a\": [],\n    \"m\": {},\n    \"f\": 2.0,\n"
            "    \"u\": \"a/b \\ud83d\\ude00 \\\"q\\\" \\\\ \\b\\f\\n\\r\\t \\u0001\",\n"
            "    \"t\": true,\n    \"n\": null\n}");
  EXPECT_TRUE(tmp_files(tmp.path()).empty());
}

TEST(WriteJsonAtomic, RenameOntoDirectoryFailsAtOnce) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "target.json/inside");
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(write_json_atomic(tmp / "target.json", ordered_json::array()), std::system_error);
  EXPECT_LT(seconds_since(start), 3.0);  // the retry schedule alone takes 4.4 s
  EXPECT_TRUE(tmp_files(tmp.path()).empty());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "target.json/inside"));
}

TEST(WriteJsonAtomic, PermissionFailureRetriesNineTimesThenFails) {
  TempDir tmp;
  const std::string dir = tmp / "sticky";
  const std::string target = root_owned_target_in_sticky_folder(dir);
  auto result = run_unprivileged({"write-json-atomic", target, "[2]"});
  if (!result) GTEST_SKIP() << "needs root to run the unprivileged writer";
  EXPECT_EQ(result->result, "system_error") << result->what;
  EXPECT_TRUE(result->code == EPERM || result->code == EACCES) << result->what;
  EXPECT_GE(result->elapsed_s, 4.3);
  EXPECT_LT(result->elapsed_s, 12.0);
  EXPECT_EQ(read_file(target), "[1]");
  EXPECT_TRUE(tmp_files(dir).empty());
}

TEST(WriteJsonAtomic, PermissionFailureThenSuccess) {
  TempDir tmp;
  const std::string dir = tmp / "sticky";
  const std::string target = root_owned_target_in_sticky_folder(dir);
  // Hand the target to the writer's user shortly after its first attempts,
  // timed from its temporary file: the writer's program takes a while to start.
  std::atomic<bool> ended = false;
  std::thread release([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tmp_files(dir).empty() && !ended && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ::chown(target.c_str(), 65534, 65534);
  });
  auto result = run_unprivileged({"write-json-atomic", target, "[2]"});
  ended = true;
  release.join();
  if (!result) GTEST_SKIP() << "needs root to run the unprivileged writer";
  EXPECT_EQ(result->result, "ok") << result->what;
  EXPECT_GE(result->elapsed_s, 0.025);
  EXPECT_LT(result->elapsed_s, 4.0);
  EXPECT_EQ(read_file(target), "[\n    2\n]");
}
