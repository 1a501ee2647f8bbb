#include "common/regular_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "unit/support/child_programs.h"
#include "unit/support/temp_dir.h"

namespace tirsano::common {
namespace {

TEST(RegularFile, ATerminalIsRefusedWithoutBecomingTheControllingTerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);

  // A session leader without a terminal takes the first one it opens
  // without O_NOCTTY: the helper becomes one, then opens the terminal.
  const tirsano::testing::ChildStep probe = tirsano::testing::run_child_step({TIRSANO_TERMINAL_OPEN_PROBE_BIN, terminal});
  ::close(master);
  ASSERT_TRUE(probe.report.is_object()) << probe.failure;
  EXPECT_EQ(probe.report.value("result", ""), "refused_and_no_terminal");
}

// What is under a name the program opens or makes itself: only a regular
// file is used; a link (with O_NOFOLLOW) or a FIFO is told apart from a
// plain failure, without waiting on the FIFO; a new file is never made over
// anything that has the name.
TEST(RegularFile, WhatIsInTheWayIsToldApart) {
  const testing::TempDir dir("regular-file");
  const std::string file = dir / "file";
  std::ofstream(file) << "kept";
  const std::string link = dir / "link";
  std::filesystem::create_symlink(file, link);
  const std::string dangling = dir / "dangling";
  std::filesystem::create_symlink(dir / "nowhere", dangling);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir / "missing";

  const int append = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;
  const struct {
    const char* name;
    std::string path;
    bool create_new;  // create_new_file, else open_regular_file(path, append)
    bool opened;
    bool in_the_way;
    std::string describe;  // of a failure
  } cases[] = {
      {"file", file, false, true, false, ""},
      {"missing_is_made", missing, false, true, false, ""},
      {"link", link, false, false, true, link + ": a symbolic link, not followed"},
      {"dangling_link", dangling, false, false, true, dangling + ": a symbolic link, not followed"},
      {"fifo_without_reader", fifo, false, false, true, fifo + ": not a regular file"},
      {"new_over_a_file", file, true, false, false, file + ": File exists"},
      {"new_over_a_link", dangling, true, false, false, dangling + ": File exists"},
      {"new_over_a_fifo", fifo, true, false, false, fifo + ": File exists"},
      {"new", dir / "new", true, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RegularFileOpen result = c.create_new ? create_new_file(c.path, 0600) : open_regular_file(c.path, append);
    EXPECT_EQ(static_cast<bool>(result), c.opened);
    EXPECT_EQ(result.in_the_way(), c.in_the_way);
    if (!c.opened) {
      EXPECT_EQ(result.describe(c.path), c.describe);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

// The name through the descriptor reaches the file held open wherever its
// folder went, removed folders too, and its path no longer names it then.
TEST(RegularFile, ANameThroughTheDescriptorReachesTheFileWhereverItWent) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "folder removed" : "folder renamed");
    const testing::TempDir dir("tirsano-through");
    std::filesystem::create_directory(dir / "saves");
    const std::string path = (dir / "saves" / "live.m4a").string();
    const RegularFileOpen held = create_new_file(path, 0644, O_RDONLY);
    ASSERT_TRUE(held);
    const std::string name = name_through_descriptor(held.fd.get());
    EXPECT_EQ(name, "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held.fd.get()));
    if (removed)
      std::filesystem::remove_all(dir / "saves");
    else
      std::filesystem::rename(dir / "saves", dir / "moved");
    EXPECT_FALSE(names_open_file(path, held.fd.get()));
    // Opened by that name for writing, as the encoder does, and again for
    // reading what was written.
    std::ofstream(name) << "written";
    std::ifstream in(name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "written");
    struct stat st {};
    ASSERT_EQ(::fstat(held.fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, 7);
  }
}

}  // namespace
}  // namespace tirsano::common
