#pragma once
// Programs a test runs as child processes, each waited for with a limit and
// killed at it, so a child that hangs fails its test instead of holding it.
//
// A step that needs a process of its own (another user, a new session) runs
// in a helper program started with exec, which prints one JSON line saying
// how the step ended. Tests never fork themselves for it: the child of a
// process with threads can wait forever on a lock another thread held at the
// fork (the sanitizers' allocator has such locks).
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/child_process.h"
#include "common/program_files.h"

namespace tirsano::testing {

// A program named as a shell would name it, found along PATH: a child is
// only ever started by its absolute path.
inline std::string program_path(const std::string& name) {
  if (name.empty() || name.front() == '/') return name;
  return common::find_executable_on_path(name).value_or(name);
}

// `argv` with its program found along PATH.
inline std::vector<std::string> with_program_path(std::vector<std::string> argv) {
  if (!argv.empty()) argv.front() = program_path(argv.front());
  return argv;
}

// Runs a program with its output discarded: its exit status, or none when it
// cannot start or has not ended within `limit` (it is then killed).
inline std::optional<int> run_program(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  common::ChildOptions options;
  options.stdout_mode = common::ChildStream::Null;
  options.stderr_mode = common::ChildStream::Null;
  std::unique_ptr<common::ChildProcess> child;
  try {
    child = common::ChildProcess::spawn(with_program_path(argv), options);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  const std::optional<int> status = child->wait_for(limit);
  if (!status) {
    child->kill();
    (void)child->wait();
  }
  return status;
}

struct ChildStep {
  nlohmann::json report;  // the helper's line; null when it gave none
  std::string failure;    // why it gave none: a time-out, a crash, no line
};

// Waits at most `limit` for the helper, then kills it: the test fails and
// its clean-up runs.
inline ChildStep run_child_step(const std::vector<std::string>& argv,
                                std::chrono::seconds limit = std::chrono::seconds(30)) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  common::ChildOptions options;
  options.stderr_mode = common::ChildStream::Inherit;  // its diagnostics land in the test's log
  auto child = common::ChildProcess::spawn(with_program_path(argv), options);
  std::string out;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) break;
    pollfd p{child->stdout_fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else {
      ended = true;
    }
  }
  ChildStep step;
  // Its output closed: it is ending, and is given a moment even at the limit.
  const auto grace = std::max<clock::duration>(deadline - clock::now(), std::chrono::seconds(2));
  const std::optional<int> status = ended ? child->wait_for(grace) : std::nullopt;
  if (!status) {
    child->kill();
    (void)child->wait();
    step.failure = argv[0] + " did not finish within " + std::to_string(limit.count()) + " s and was killed";
    return step;
  }
  // The report is its last line, whatever the step printed before it.
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto line_start = text.find_last_of('\n');
  nlohmann::json report =
      nlohmann::json::parse(line_start == std::string::npos ? text : text.substr(line_start + 1), nullptr, false);
  if (*status != 0 || report.is_discarded() || !report.is_object()) {
    step.failure = argv[0] + " ended with status " + std::to_string(*status) + ", printing: " + out;
    return step;
  }
  step.report = std::move(report);
  return step;
}

}  // namespace tirsano::testing
