#include "engine/stream_setup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "common/output.h"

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

namespace {
std::string read_pipe(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}
}  // namespace

TEST(EmitError, OneEscapedLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  common::set_stdout_fd_for_tests(fds[1]);
  common::_emit_error("FileOpenError", "caf\xc3\xa9 \"x\"");
  common::set_stdout_fd_for_tests(-1);
  ::close(fds[1]);
  EXPECT_EQ(read_pipe(fds[0]), "{\"error\": \"FileOpenError\", \"message\": \"caf\\u00e9 \\\"x\\\"\"}\n");
  ::close(fds[0]);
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
