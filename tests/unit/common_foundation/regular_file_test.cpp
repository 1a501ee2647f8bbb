#include "common/regular_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tirsano::common {
namespace {

// What a process without a controlling terminal that opens the path of a
// terminal ends with (its exit status).
enum Outcome { refused_and_no_terminal = 0, opened = 1, became_controlling_terminal = 2, no_new_session = 3 };

TEST(RegularFile, ATerminalIsRefusedWithoutBecomingTheControllingTerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A session leader without a terminal takes the first one it opens
    // without O_NOCTTY. Only system calls from here on.
    if (::setsid() < 0) ::_exit(no_new_session);
    const RegularFileOpen result = open_regular_file(terminal, O_RDONLY);
    if (!result.not_regular) ::_exit(opened);
    if (::open("/dev/tty", O_RDONLY | O_NOCTTY) >= 0) ::_exit(became_controlling_terminal);
    ::_exit(refused_and_no_terminal);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), refused_and_no_terminal);
}

}  // namespace
}  // namespace tirsano::common
