#pragma once
// Process-wide line writers. Many threads print; each line reaches its
// stream whole or not at all, and a failed write is a value, never a crash.
// Neither stream may hold the engine for a reader that stopped reading:
// standard error drops what cannot be written now (the count is told once
// writing works again), standard output does so from a stop on.
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/json_output.h"
#include "common/line_writer.h"

namespace tirsano::common {

// Writes all of `data` to `fd` through `write_call`, retrying after
// signals; false on failure (errno says why).
bool write_all_fd(int fd, std::string_view data, ssize_t (*write_call)(int, const void*, size_t) = ::write);

// Ignores SIGPIPE for the whole process so a closed pipe is an error value.
void ignore_sigpipe();

// Writes `line` plus "\n" to standard output, waiting for the reader while
// it is slow (no caption is lost to a busy shell). False when standard
// output is closed. After release_stdout() a line the reader does not take
// within a moment is dropped whole, which is not a failure.
bool write_stdout_line(std::string_view line);
// The run is stopping: from now on standard output never holds a thread for
// long. Safe from any thread.
void release_stdout();
// The same for a JSON object in the standard-output line form.
bool print_json_line(const ordered_json& value);
// The same for a line the shell must not miss: after release_stdout() it
// waits for the reader as `longer` says rather than only briefly. True
// only when it went out whole; false also when it was dropped, or when
// only its start went out (its rest waits for the reader), for its caller
// to tell the loss.
bool print_json_line_delivered(const ordered_json& value, const LongerWait& longer = {});
// Standard-error diagnostics, with user:password parts of URLs dropped
// (redact_urls_in_text); failures are ignored. A line the reader has no
// room for is dropped whole and counted, and the count is written ahead of
// the next line that gets through.
void write_stderr_line(std::string_view line);
// For the end of the process: what is left of a line, and the counts of
// dropped lines, each with a brief wait.
void finish_output();

// Test seam: route standard-output lines to another descriptor (-1: reset),
// waiting for its reader again as before a stop.
void set_stdout_fd_for_tests(int fd);

// Prints the ErrorEvent {"error": code, "message": message}; never fails.
void _emit_error(std::string_view code, std::string_view message);

}  // namespace tirsano::common
