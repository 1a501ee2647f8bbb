// The line writers of standard output and standard error in the normal case,
// a reader that keeps up: 100 000 lines to /dev/null and to a pipe that a
// thread reads, timed over several runs (median and range, in ns a line).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/output.h"

namespace {

constexpr int LINES = 100000;
constexpr int RUNS = 7;

const std::string CAPTION =
    R"({"schema": "v2", "kind": "append", "non_final": [], "live_final_token_total": 1234, )"
    R"("finalized_added": [{"text": " word", "start_ms": 1000, "end_ms": 1200, "speaker": "1"}]})";
const std::string DIAGNOSTIC = "[provider] skipping a message that is not a JSON object";

// A descriptor to write to, and what ends it.
struct Sink {
  int fd = -1;
  std::function<void()> close;
};

Sink dev_null() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return {fd, [fd] { ::close(fd); }};
}

Sink read_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::perror("pipe2");
  auto reader = std::make_shared<std::thread>([fd = fds[0]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  return {fds[1], [fd = fds[1], reader] {
            ::close(fd);
            reader->join();
          }};
}

double ns_per_line(const std::function<void()>& write_all) {
  const auto start = std::chrono::steady_clock::now();
  write_all();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / LINES;
}

void report(int out, const char* name, std::vector<double> ns) {
  std::sort(ns.begin(), ns.end());
  const std::string line = std::string(name) + ": median " + std::to_string(ns[ns.size() / 2]) + " ns/line (" +
                           std::to_string(ns.front()) + " .. " + std::to_string(ns.back()) + ")\n";
  (void)::write(out, line.data(), line.size());
}

}  // namespace

int main() {
  tirsano::common::ignore_sigpipe();
  const int out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  for (auto [sink_name, make] : {std::pair{"/dev/null", &dev_null}, std::pair{"read pipe", &read_pipe}}) {
    std::vector<double> stdout_ns, stderr_ns;
    for (int run = 0; run < RUNS; ++run) {
      Sink sink = make();
      tirsano::common::set_stdout_fd_for_tests(sink.fd);
      stdout_ns.push_back(ns_per_line([] {
        for (int i = 0; i < LINES; ++i) tirsano::common::write_stdout_line(CAPTION);
      }));
      tirsano::common::set_stdout_fd_for_tests(-1);
      ::dup2(sink.fd, STDERR_FILENO);
      stderr_ns.push_back(ns_per_line([] {
        for (int i = 0; i < LINES; ++i) tirsano::common::write_stderr_line(DIAGNOSTIC);
      }));
      ::dup2(saved_err, STDERR_FILENO);
      sink.close();
    }
    report(out, (std::string("standard output to ") + sink_name).c_str(), stdout_ns);
    report(out, (std::string("standard error to ") + sink_name).c_str(), stderr_ns);
  }
  return 0;
}
