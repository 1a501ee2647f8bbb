#pragma once
// Process-wide line writers. Many threads print; each line reaches its
// stream whole and flushed, and a failed write is a value, never a crash.
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/json_output.h"

namespace tirsano::common {

// Writes all of `data` to `fd` through `write_call`, retrying after
// signals; false on failure (errno says why).
bool write_all_fd(int fd, std::string_view data, ssize_t (*write_call)(int, const void*, size_t) = ::write);

// Ignores SIGPIPE for the whole process so a closed pipe is an error value.
void ignore_sigpipe();

// Writes `line` plus "\n" to standard output as one locked write.
bool write_stdout_line(std::string_view line);
// The same for a JSON object in the standard-output line form.
bool print_json_line(const ordered_json& value);
// Standard-error diagnostics, with user:password parts of URLs dropped
// (redact_urls_in_text); failures are ignored.
void write_stderr_line(std::string_view line);

// Test seam: route standard-output lines to another descriptor (-1: reset).
void set_stdout_fd_for_tests(int fd);

// Prints the ErrorEvent {"error": code, "message": message}; never fails.
void _emit_error(std::string_view code, std::string_view message);

}  // namespace tirsano::common
