// Test helper: makes sure of the standard descriptors as the programs do at
// start, then starts watching a signal as the programs do (its pipe is the
// first the engine makes), raises it, and writes to REPORT one JSON object:
// what descriptors 0, 1 and 2 name ("0", "1", "2": their /proc link), the
// descriptors of the pipes the watch made ("pipe") and whether the signal
// was heard through them ("heard").
//
// Usage: standard_descriptors_probe REPORT
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/signal_watch.h"
#include "common/standard_descriptors.h"
#include "common/threads.h"

namespace {

std::string link_of(int fd) {
  char target[4096];
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n < 0 ? "closed" : std::string(target, static_cast<std::size_t>(n));
}

std::set<int> pipe_descriptors() {
  std::set<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (link_of(fd).rfind("pipe:", 0) == 0) out.insert(fd);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool all_open = tirsano::common::open_standard_descriptors();
  if (argc != 2) return 2;
  const std::set<int> before = pipe_descriptors();
  // Shared with the call: the watcher may still be inside set() when the
  // wait below returns and main ends.
  const auto heard = std::make_shared<tirsano::common::Event>();
  if (!tirsano::common::watch_signal(SIGUSR1, [heard] { heard->set(); })) return 3;
  nlohmann::json pipe = nlohmann::json::array();
  for (const int fd : pipe_descriptors())
    if (!before.count(fd)) pipe.push_back(fd);
  ::raise(SIGUSR1);
  const bool was_heard = heard->wait(std::chrono::seconds(10));
  nlohmann::json report{{"all_open", all_open}, {"pipe", pipe}, {"heard", was_heard}};
  for (int fd = 0; fd <= 2; ++fd) report[std::to_string(fd)] = link_of(fd);
  std::ofstream(argv[1]) << report.dump();
  return 0;
}
