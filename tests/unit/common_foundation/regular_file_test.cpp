#include "common/regular_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "unit/support/child_programs.h"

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

}  // namespace
}  // namespace tirsano::common
