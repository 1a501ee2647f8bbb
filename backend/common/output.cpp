#include "common/output.h"

#include <csignal>
#include <cerrno>
#include <mutex>
#include <unistd.h>

#include "common/url_redact.h"

namespace tirsano::common {
namespace {

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}
int g_stdout_fd = STDOUT_FILENO;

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
  std::lock_guard lock(stdout_mutex());
  g_stdout_fd = fd < 0 ? STDOUT_FILENO : fd;
}

bool write_stdout_line(std::string_view line) {
  std::string data(line);
  data += '\n';
  std::lock_guard lock(stdout_mutex());
  return write_all_fd(g_stdout_fd, data);
}

bool print_json_line(const ordered_json& value) {
  std::string text;
  try {
    text = dumps_line(value);
  } catch (...) {
    return false;
  }
  return write_stdout_line(text);
}

void write_stderr_line(std::string_view line) {
  // Library texts quote URLs whole (libcurl a proxy with its password), so
  // every line is cleared of user information, not only the URLs we print.
  std::string data = redact_urls_in_text(line);
  data += '\n';
  std::lock_guard lock(stderr_mutex());
  (void)write_all_fd(STDERR_FILENO, data);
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
