#include "common/output.h"

#include <csignal>
#include <cerrno>
#include <unistd.h>

#include "common/line_writer.h"
#include "common/url_redact.h"

namespace tirsano::common {
namespace {

std::string stderr_drop_notice(std::uint64_t dropped) {
  return "[warn] " + std::to_string(dropped) + (dropped == 1 ? " diagnostic line" : " diagnostic lines") +
         " dropped: standard error was not read";
}

// Captions wait for a slow shell until the run stops: none is lost to a
// busy reader while the run goes on.
LineWriter& stdout_writer() {
  static LineWriter writer(STDOUT_FILENO, LineWriter::Patience::hold);
  return writer;
}
LineWriter& stderr_writer() {
  static LineWriter writer(STDERR_FILENO, LineWriter::Patience::brief, stderr_drop_notice);
  return writer;
}

}  // namespace

bool write_all_fd(int fd, std::string_view data, ssize_t (*write_call)(int, const void*, size_t)) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write_call(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void set_stdout_fd_for_tests(int fd) {
  stdout_writer().reset(fd < 0 ? STDOUT_FILENO : fd, LineWriter::Patience::hold);
}

bool write_stdout_line(std::string_view line) {
  return stdout_writer().write_line(line) != LineWriter::Outcome::failed;
}

void release_stdout() { stdout_writer().stop_holding(); }

namespace {

LineWriter::Outcome write_json_line(const ordered_json& value, const LongerWait& longer = {}) {
  std::string text;
  try {
    text = dumps_line(value);
  } catch (...) {
    return LineWriter::Outcome::failed;
  }
  return stdout_writer().write_line(text, longer);
}

}  // namespace

bool print_json_line(const ordered_json& value) { return write_json_line(value) != LineWriter::Outcome::failed; }

bool print_json_line_delivered(const ordered_json& value, const LongerWait& longer) {
  return write_json_line(value, longer) == LineWriter::Outcome::written;
}

void write_stderr_line(std::string_view line) {
  // Library texts quote URLs whole (libcurl a proxy with its password), so
  // every line is cleared of user information, not only the URLs we print.
  (void)stderr_writer().write_line(redact_urls_in_text(line));
}

void finish_output() {
  stdout_writer().finish();
  if (const std::uint64_t dropped = stdout_writer().take_dropped()) {
    write_stderr_line("[warn] " + std::to_string(dropped) +
                      (dropped == 1 ? " standard-output line" : " standard-output lines") +
                      " dropped after the stop: standard output was not read");
  }
  stderr_writer().finish();
}

void _emit_error(std::string_view code, std::string_view message) {
  try {
    ordered_json event;
    event["error"] = std::string(code);
    event["message"] = std::string(message);
    (void)print_json_line(event);
  } catch (...) {
  }
}

}  // namespace tirsano::common
