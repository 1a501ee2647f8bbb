#include "common/program_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "unit/support/env_scope.h"
#include "unit/support/temp_dir.h"

namespace tirsano::common {
namespace {

namespace fs = std::filesystem;

void make_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), 0755);
}

// A program named without a "/" is looked up on PATH, never taken from the
// working folder; one named with a "/" keeps meaning the working folder
// when relative.
TEST(ExecutableProgramPath, ABareNameIsLookedUpOnPath) {
  const testing::TempDir dir("program-files");
  const std::string root = fs::canonical(dir.path()).string();
  make_program(dir / "work/tool");      // in the working folder
  make_program(dir / "work/sub/tool");  // below it
  make_program(dir / "bin/tool");       // on PATH
  const fs::path previous = fs::current_path();
  fs::current_path(dir / "work");
  struct Case {
    const char* name;
    std::string program;
    std::string path;      // PATH
    std::string expected;  // empty: none
  };
  const std::vector<Case> cases = {
      {"a bare name, found on PATH", "tool", root + "/bin", root + "/bin/tool"},
      {"a bare name, not on PATH", "tool", root + "/empty", ""},
      {"a bare name, PATH naming the working folder only", "tool", ":.:work:" + root + "/empty", ""},
      {"a bare name, after empty and relative entries", "tool", "::.:" + root + "/bin", root + "/bin/tool"},
      {"a relative path", "./tool", root + "/bin", root + "/work/tool"},
      {"a relative path into a folder", "sub/tool", root + "/bin", root + "/work/sub/tool"},
      {"an absolute path", root + "/bin/tool", root + "/empty", root + "/bin/tool"},
      {"a bare name of a folder on PATH", "bin", root, ""},
  };
  for (const auto& c : cases) {
    testing::EnvScope env;
    env.set("PATH", c.path);
    EXPECT_EQ(executable_program_path(c.program).value_or(""), c.expected) << c.name;
  }
  fs::current_path(previous);
}

}  // namespace
}  // namespace tirsano::common
