// Test helper: makes sure of the standard descriptors as the programs do at
// start, then opens a pipe, and writes to REPORT one JSON object: what
// descriptors 0, 1 and 2 name ("0", "1", "2": their /proc link) and the
// numbers the pipe got ("pipe").
//
// Usage: standard_descriptors_probe REPORT
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/standard_descriptors.h"

namespace {

std::string link_of(int fd) {
  char target[4096];
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n < 0 ? "closed" : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  const bool all_open = tirsano::common::open_standard_descriptors();
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return 3;
  if (argc != 2) return 2;
  nlohmann::json report{{"all_open", all_open}, {"pipe", {fds[0], fds[1]}}};
  for (int fd = 0; fd <= 2; ++fd) report[std::to_string(fd)] = link_of(fd);
  std::ofstream(argv[1]) << report.dump();
  return 0;
}
