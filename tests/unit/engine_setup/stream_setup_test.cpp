#include "engine/stream_setup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "common/output.h"
#include "unit/support/output_capture.h"

using namespace tirsano;

TEST(NormalizeDeviceName, Table) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" Default ", std::nullopt},
      {"Speakers (System Default)", std::nullopt},
      {"Defaults", "Defaults"},
      {"default device", "default device"},
      {"  USB Mic ", "USB Mic"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::_normalize_device_name(c.in), c.out) << c.in.value_or("<none>");
}


TEST(EmitError, OneEscapedLine) {
  tirsano::testing::StdoutCapture out;
  common::_emit_error("FileOpenError", "caf\xc3\xa9 \"x\"");
  EXPECT_EQ(out.lines(), std::vector<std::string>{"{\"error\": \"FileOpenError\", \"message\": \"caf\\u00e9 \\\"x\\\"\"}"});
}

TEST(EmitError, ClosedOutputIsSwallowed) {
  common::ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  common::set_stdout_fd_for_tests(fds[1]);
  EXPECT_NO_THROW(common::_emit_error("FileOpenError", "gone"));
  EXPECT_FALSE(common::write_stdout_line("x"));
  common::set_stdout_fd_for_tests(-1);
  ::close(fds[1]);
}
