#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "audio/audio_errors.h"
#include "audio/tap_helper_location.h"
#include "common/env.h"

using namespace tirsano::audio;
using namespace tirsano::common;
namespace fs = std::filesystem;

namespace {

class TapLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tap-location-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(cwd_);
    for (const char* v : {"TIRSANO_AUDIO_TAP_PATH", "TIRSANO_RESOURCES_PATH", "ELECTRON_RESOURCES_PATH"}) env_unset(v);
    fs::remove_all(root_);
  }
  // A file at root/rel, executable unless told otherwise.
  std::string make(const std::string& rel, bool executable = true) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p.string();
  }
  std::string resolved() {
    try {
      return resolve_audio_tap_path();
    } catch (const AudioOsError& e) {
      return std::string("error: ") + e.what();
    }
  }
  fs::path root_;
  fs::path cwd_;
};

TEST_F(TapLocationTest, ExplicitPathIsTrimmed) {
  std::string tap = make("opt/tools/tirsano-audio-tap");
  env_set("TIRSANO_AUDIO_TAP_PATH", "  " + tap + "  ");
  EXPECT_EQ(resolved(), tap);
}

TEST_F(TapLocationTest, UnusableExplicitPathFallsThroughToResources) {
  std::string res = make("res/bin/mac/tirsano-audio-tap");
  make("dir-not-file/tirsano-audio-tap");
  std::string not_exec = make("plain-file", false);
  env_set("TIRSANO_RESOURCES_PATH", (root_ / "res").string());
  for (std::string bad : {(root_ / "missing").string(), (root_ / "dir-not-file").string(), not_exec}) {
    SCOPED_TRACE(bad);
    env_set("TIRSANO_AUDIO_TAP_PATH", bad);
    EXPECT_EQ(resolved(), res);
  }
}

TEST_F(TapLocationTest, ResourcesBeforeElectronResources) {
  std::string first = make("a/bin/mac/tirsano-audio-tap");
  std::string second = make("b/bin/mac/tirsano-audio-tap");
  env_set("TIRSANO_RESOURCES_PATH", (root_ / "a").string());
  env_set("ELECTRON_RESOURCES_PATH", (root_ / "b").string());
  EXPECT_EQ(resolved(), first);
  env_set("TIRSANO_RESOURCES_PATH", "   ");
  EXPECT_EQ(resolved(), second);
}

TEST_F(TapLocationTest, CandidatesInOrderWithoutDoubledSlashes) {
  env_set("TIRSANO_AUDIO_TAP_PATH", " build/x ");
  env_set("TIRSANO_RESOURCES_PATH", "  ");
  env_set("ELECTRON_RESOURCES_PATH", "/x/Resources/");
  std::vector<std::string> seen;
  _audio_tap_candidates([&](const std::string& c) {
    seen.push_back(c);
    return false;
  });
  fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "build/x");
  EXPECT_EQ(seen[1], "/x/Resources/bin/mac/tirsano-audio-tap");
  EXPECT_EQ(seen[2], (exe_dir.parent_path() / "tirsano-audio-tap").string());
  EXPECT_EQ(seen[3], exe_dir.string() + "/../../../desktop-mac/native/audio-tap/build/tirsano-audio-tap");

  int asked = 0;  // forming stops at the first accepted candidate
  _audio_tap_candidates([&](const std::string&) { return ++asked == 2; });
  EXPECT_EQ(asked, 2);
}

TEST_F(TapLocationTest, ARelativePathIsMadeAbsoluteAndALinkKeepsItsName) {
  std::string tap = make("build/tirsano-audio-tap");
  fs::current_path(root_);
  env_set("TIRSANO_AUDIO_TAP_PATH", "./sub/../build/tirsano-audio-tap");
  fs::create_directories(root_ / "sub");
  EXPECT_EQ(resolved(), tap);
  fs::create_symlink(tap, root_ / "link");
  env_set("TIRSANO_AUDIO_TAP_PATH", "./link");
  EXPECT_EQ(resolved(), (root_ / "link").string());
}

// A bare name is a command: looked up on PATH, never the working folder's
// file of that name.
TEST_F(TapLocationTest, ABareNameIsLookedUpOnPath) {
  make("tirsano-audio-tap");
  const std::string on_path = make("bin/tirsano-audio-tap");
  fs::current_path(root_);
  const std::optional<std::string> path = env_get("PATH");
  env_set("TIRSANO_AUDIO_TAP_PATH", "tirsano-audio-tap");
  env_set("PATH", ".:" + (root_ / "empty").string());
  EXPECT_EQ(resolved(), "error: tirsano-audio-tap was not found");
  env_set("PATH", ".:" + (root_ / "bin").string());
  EXPECT_EQ(resolved(), on_path);
  if (path) {
    env_set("PATH", *path);
  } else {
    env_unset("PATH");
  }
}

// An override through a symbolic link and "..": the kernel takes ".." from
// where the link leads, so the helper checked is the one beside the link's
// target, and the one run must be that one, not a file that a lexical
// clean-up of the path names instead.
TEST_F(TapLocationTest, TheHelperRunIsTheHelperChecked) {
  fs::create_directories(root_ / "deep/inner");
  fs::create_symlink("deep/inner", root_ / "link");
  const struct {
    const char* variable;
    std::string value;
    std::string checked, planted;  // the helper the kernel finds, and the one beside the link
  } cases[] = {
      {"TIRSANO_AUDIO_TAP_PATH", (root_ / "link/../tirsano-audio-tap").string(), "deep/tirsano-audio-tap",
       "tirsano-audio-tap"},
      {"TIRSANO_RESOURCES_PATH", (root_ / "link/..").string(), "deep/bin/mac/tirsano-audio-tap",
       "bin/mac/tirsano-audio-tap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const std::string checked = make(c.checked);
    make(c.planted);
    env_set(c.variable, c.value);
    const std::string found = resolved();
    EXPECT_TRUE(fs::equivalent(found, checked)) << found;
    EXPECT_EQ(found, fs::canonical(checked).string());
    env_unset(c.variable);
  }
}

TEST_F(TapLocationTest, NothingFound) {
  env_set("TIRSANO_AUDIO_TAP_PATH", (root_ / "missing").string());
  EXPECT_EQ(resolved(), "error: tirsano-audio-tap was not found");
  // A ".." after a folder that does not exist names nothing, as for the
  // kernel, even where the text without the two would name a helper.
  make("tirsano-audio-tap");
  env_set("TIRSANO_AUDIO_TAP_PATH", (root_ / "missing/../tirsano-audio-tap").string());
  EXPECT_EQ(resolved(), "error: tirsano-audio-tap was not found");
}

}  // namespace
