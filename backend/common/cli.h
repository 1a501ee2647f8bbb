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

// `help` says in one line what the option does (its values and default
// where they help); `value_name` stands for the value in the help ("PATH").
CLI::Option* add_flag_option(CLI::App& app, const std::string& name, bool& value, const std::string& help);
CLI::Option* add_text_option(CLI::App& app, const std::string& name, std::string& value,
                             const std::string& value_name, const std::string& help);
CLI::Option* add_text_option(CLI::App& app, const std::string& name, std::optional<std::string>& value,
                             const std::string& value_name, const std::string& help);
// One or more texts.
CLI::Option* add_list_option(CLI::App& app, const std::string& name, std::vector<std::string>& value,
                             const std::string& value_name, const std::string& help);
CLI::Option* add_choice_option(CLI::App& app, const std::string& name, std::string& value,
                               const std::vector<std::string>& choices, const std::string& value_name,
                               const std::string& help);

// `argv[0]` is the program name, which the usage and the help name. Returns
// only when parsing succeeded. The help gives each option one line: its
// name and value, then what it does.
void parse_or_exit(CLI::App& app, const std::vector<std::string>& argv);

}  // namespace tirsano::common
