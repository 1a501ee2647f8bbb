#pragma once
// Option parsing for the modes: an invalid command line ends the process
// with a usage message on standard error and status 2, help with status 0.
//
// The rules the desktop shell relies on for the options added with the
// add_*_option functions below: options are long names; a value
// follows as the next argument or after "=" in the same argument, and a
// value that begins with "-" only after "="; an option given twice keeps the
// later value (a list option's whole list is replaced); choices are
// compared exactly; a missing value is an error, also when another option
// follows directly; a flag given a value ("--flag=x") is an error.
#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tirsano::common {

CLI::Option* add_flag_option(CLI::App& app, const std::string& name, bool& value);
CLI::Option* add_text_option(CLI::App& app, const std::string& name, std::string& value);
CLI::Option* add_text_option(CLI::App& app, const std::string& name, std::optional<std::string>& value);
// One or more texts.
CLI::Option* add_list_option(CLI::App& app, const std::string& name, std::vector<std::string>& value);
CLI::Option* add_choice_option(CLI::App& app, const std::string& name, std::string& value,
                               const std::vector<std::string>& choices);

// `argv[0]` is the program name. Returns only when parsing succeeded.
void parse_or_exit(CLI::App& app, const std::vector<std::string>& argv);

}  // namespace tirsano::common
