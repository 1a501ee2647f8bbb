#pragma once
// Option parsing for the modes: an invalid command line ends the process
// with a usage message on standard error and status 2, help with status 0.
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace tirsano::common {

// `argv[0]` is the program name. Returns only when parsing succeeded.
void parse_or_exit(CLI::App& app, const std::vector<std::string>& argv);

}  // namespace tirsano::common
