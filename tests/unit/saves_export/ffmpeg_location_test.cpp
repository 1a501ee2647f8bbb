#include "saves/ffmpeg_location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/child_process.h"
#include "common/env.h"
#include "common/program_files.h"
#include "export_support.h"

using saves_export_test::write_script;
using saves_test::EnvScope;
using saves_test::TempDir;
using tirsano::saves::_strip_path_override;
using tirsano::saves::resolve_ffmpeg_path;

namespace {

class FfmpegLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"FFMPEG_PATH", "TIRSANO_FFMPEG_PATH", "TIRSANO_RESOURCES_PATH", "ELECTRON_RESOURCES_PATH"})
      env_.unset(name);
    // Nothing on PATH unless a test puts it there.
    env_.set("PATH", tmp_ / "empty-path");
    std::filesystem::create_directories(tmp_ / "empty-path");
  }

  // An executable fake at `dir`/`rel`.
  std::string fake(const std::string& rel) {
    const std::string path = tmp_ / rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_script(path, "exit 0");
    return path;
  }

  TempDir tmp_;
  EnvScope env_;
};

}  // namespace

TEST(FfmpegOverride, Stripping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/ff", "/opt/ff"},
      {"  /opt/ff \t", "/opt/ff"},
      {"\"/opt/my ff\"", "/opt/my ff"},
      {"  '/opt/ff'  ", "/opt/ff"},
      {"\"\"/opt/ff\"", "/opt/ff"},
      {"'\"/opt/ff\"'", "\"/opt/ff\""},
      {"\" /opt/ff \"", " /opt/ff "},
      {"/opt/o'brien/ff", "/opt/o'brien/ff"},
      {"  ", ""},
      {"\"\"''", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_strip_path_override(in), out) << in;
}

TEST_F(FfmpegLocation, OverrideWinsOverEverythingElse) {
  const std::string first = fake("a/ffmpeg");
  const std::string second = fake("b/ffmpeg");
  fake("res/bin/mac/ffmpeg");
  env_.set("TIRSANO_RESOURCES_PATH", tmp_ / "res");
  env_.set("TIRSANO_FFMPEG_PATH", second);
  env_.set("FFMPEG_PATH", "  \"" + first + "\" ");
  EXPECT_EQ(resolve_ffmpeg_path(), first);
  env_.set("FFMPEG_PATH", "'" + tmp_ / "missing" + "'");
  EXPECT_EQ(resolve_ffmpeg_path(), second);
}

TEST_F(FfmpegLocation, OnlyExecutableRegularFilesCount) {
  const std::string not_executable = tmp_ / "plain";
  saves_test::write_file(not_executable, "data");
  std::filesystem::create_directories(tmp_ / "dir");
  const std::string resources_copy = fake("res/bin/mac/ffmpeg");
  env_.set("TIRSANO_RESOURCES_PATH", tmp_ / "res");
  for (const std::string& bad : {not_executable, tmp_ / "dir", std::string("  "), std::string("\"\"")}) {
    env_.set("FFMPEG_PATH", bad);
    EXPECT_EQ(resolve_ffmpeg_path(), resources_copy) << bad;
  }
  // A double-quoted path wrapped again in single quotes keeps its quotes.
  env_.set("FFMPEG_PATH", "'\"" + fake("q/ffmpeg") + "\"'");
  EXPECT_EQ(resolve_ffmpeg_path(), resources_copy);

  // A directory in place of the resources copy is passed over too.
  std::filesystem::remove(resources_copy);
  std::filesystem::create_directories(resources_copy);
  env_.unset("FFMPEG_PATH");
  EXPECT_EQ(resolve_ffmpeg_path(), "ffmpeg");
}

TEST_F(FfmpegLocation, ResourcesRootChoice) {
  const std::string tirsano_copy = fake("t/bin/mac/ffmpeg");
  const std::string electron_copy = fake("e/bin/mac/ffmpeg");
  env_.set("TIRSANO_RESOURCES_PATH", tmp_ / "t");
  env_.set("ELECTRON_RESOURCES_PATH", tmp_ / "e");
  EXPECT_EQ(resolve_ffmpeg_path(), tirsano_copy);
  // Only one root is used, even when FFmpeg lies only under the other.
  std::filesystem::remove(tirsano_copy);
  EXPECT_EQ(resolve_ffmpeg_path(), "ffmpeg");
  env_.set("TIRSANO_RESOURCES_PATH", "");
  EXPECT_EQ(resolve_ffmpeg_path(), electron_copy);
}

TEST_F(FfmpegLocation, PathSearchAndLastResort) {
  EXPECT_EQ(resolve_ffmpeg_path(), "ffmpeg");
  std::filesystem::create_directories(tmp_ / "p1/ffmpeg");  // a directory: skipped
  std::filesystem::create_directories(tmp_ / "p2");
  saves_test::write_file(tmp_ / "p2/ffmpeg", "x");  // not executable: skipped
  const std::string found = fake("p3/ffmpeg");
  env_.set("PATH", "::" + tmp_ / "p1" + ":" + tmp_ / "p2" + ":" + tmp_ / "p3/");
  EXPECT_EQ(resolve_ffmpeg_path(), found);
}

// An empty or relative PATH entry means the working directory, where
// anyone's files lie: never searched. A relative override, given on
// purpose, is taken against the working directory and made absolute.
TEST_F(FfmpegLocation, RelativePathEntriesAreSkippedAndOverridesMadeAbsolute) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(tmp_.path());
  fake("ffmpeg");
  fake("rel/ffmpeg");
  for (const std::string& path : {std::string(":"), std::string("."), std::string("rel"), std::string("::rel:")}) {
    env_.set("PATH", path);
    EXPECT_EQ(resolve_ffmpeg_path(), "ffmpeg") << path;
  }
  env_.set("FFMPEG_PATH", "rel/../rel/ffmpeg");
  EXPECT_EQ(resolve_ffmpeg_path(), tmp_ / "rel/ffmpeg");
  env_.unset("FFMPEG_PATH");
  // A bare name is a command: looked up on PATH, never the working folder's
  // file of that name; not found there, the search goes on as for a missing
  // file.
  const std::string on_path = fake("p/ffmpeg");
  for (const char* variable : {"FFMPEG_PATH", "TIRSANO_FFMPEG_PATH"}) {
    SCOPED_TRACE(variable);
    env_.set(variable, "ffmpeg");
    env_.set("PATH", ".:" + tmp_ / "empty-path");
    EXPECT_EQ(resolve_ffmpeg_path(), "ffmpeg");
    env_.set("PATH", ".:" + tmp_ / "p");
    EXPECT_EQ(resolve_ffmpeg_path(), on_path);
    env_.unset(variable);
  }
  std::filesystem::current_path(previous);
}

// An override through a symbolic link and "..": the kernel takes ".." from
// where the link leads, so the program checked is the one beside the link's
// target, and the one run must be that one, not a file that a lexical
// clean-up of the path names instead.
TEST_F(FfmpegLocation, TheProgramRunIsTheProgramChecked) {
  std::filesystem::create_directories(tmp_ / "deep/inner");
  std::filesystem::create_symlink("deep/inner", tmp_ / "link");
  const struct {
    const char* variable;
    std::string value;
    std::string checked, planted;  // the program the kernel finds, and the one beside the link
  } cases[] = {
      {"TIRSANO_FFMPEG_PATH", tmp_ / "link/../ffmpeg", "deep/ffmpeg", "ffmpeg"},
      {"FFMPEG_PATH", tmp_ / "link/../ffmpeg", "deep/ffmpeg", "ffmpeg"},
      {"TIRSANO_RESOURCES_PATH", tmp_ / "link/..", "deep/bin/mac/ffmpeg", "bin/mac/ffmpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const std::string checked = fake(c.checked);
    const std::string planted = fake(c.planted);
    env_.set(c.variable, c.value);
    const std::string resolved = resolve_ffmpeg_path();
    EXPECT_TRUE(std::filesystem::equivalent(resolved, checked)) << resolved;
    EXPECT_EQ(resolved, std::filesystem::canonical(checked).string());
    env_.unset(c.variable);
  }
}

// A copy of this program started by ProgramFolderCandidates prints what it
// resolves and ends before any test runs.
[[maybe_unused]] const bool kResolveInCopy = [] {
  if (tirsano::common::env_get("SAVES_EXPORT_RESOLVE_FFMPEG")) {
    std::printf("RESOLVED=%s\n", resolve_ffmpeg_path().c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  return false;
}();

TEST_F(FfmpegLocation, ProgramFolderCandidates) {
  // The program at <root>/x/y/unit: its candidates lie under <root>.
  const std::string program = tmp_ / "x/y/unit";
  std::filesystem::create_directories(tmp_ / "x/y");
  std::filesystem::copy_file(tirsano::common::running_program_path(), program);
  auto resolved_in_copy = [&] {
    tirsano::common::ChildOptions options;
    options.stderr_mode = tirsano::common::ChildStream::Null;
    auto env = tirsano::common::env_block();
    env.push_back("SAVES_EXPORT_RESOLVE_FFMPEG=1");
    options.env = env;
    auto child = tirsano::common::ChildProcess::spawn({program}, options);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(child->wait_for(std::chrono::seconds(30)), 0);
    auto lines = saves_export_test::lines_starting(out, "RESOLVED=");
    return lines.empty() ? std::string("<none>") : lines[0].substr(9);
  };
  EXPECT_EQ(resolved_in_copy(), "ffmpeg");
  const std::string nested = fake("ffmpeg/bin/ffmpeg");
  EXPECT_EQ(resolved_in_copy(), nested);
  const std::string flat = fake("ffmpeg/ffmpeg");
  EXPECT_EQ(resolved_in_copy(), flat);
  const std::string mac = fake("bin/mac/ffmpeg");
  EXPECT_EQ(resolved_in_copy(), mac);
}
