// Test helper: becomes a session leader without a terminal, which takes the
// first terminal it opens without O_NOCTTY as its controlling terminal, then
// opens TERMINAL with open_regular_file. Prints one JSON line {"result"}:
// "refused_and_no_terminal", "opened", "became_controlling_terminal" or
// "no_new_session".
//
// Usage: terminal_open_probe TERMINAL
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/regular_file.h"

namespace {

std::string probe(const std::string& terminal) {
  if (::setsid() < 0) return "no_new_session";
  const auto result = tirsano::common::open_regular_file(terminal, O_RDONLY);
  if (!result.not_regular) return "opened";
  if (::open("/dev/tty", O_RDONLY | O_NOCTTY) >= 0) return "became_controlling_terminal";
  return "refused_and_no_terminal";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: terminal_open_probe TERMINAL\n";
    return 2;
  }
  std::cout << nlohmann::json{{"result", probe(argv[1])}}.dump() << std::endl;
  return 0;
}
