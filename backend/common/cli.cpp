#include "common/cli.h"

#include <algorithm>
#include <memory>

#include "common/output.h"
#include "common/process_end.h"

namespace tirsano::common {
namespace {

[[noreturn]] void usage_error(const std::string& prog, const std::string& message) {
  write_stderr_line("usage: " + prog + " [options]\n" + prog + ": error: " + message);
  exit_process(2);
}

// Each occurrence replaces what an earlier one gave.
CLI::Option* last_wins(CLI::Option* option) { return option->trigger_on_parse(); }

// An option added here (they all replace earlier values).
const CLI::Option* added_option(const CLI::App& app, const std::string& name) {
  const CLI::Option* option = app.get_option_no_throw(name);
  return option && option->get_trigger_on_parse() ? option : nullptr;
}

const CLI::Option* value_option(const CLI::App& app, const std::string& name) {
  const CLI::Option* option = added_option(app, name);
  return option && option->get_items_expected_max() > 0 ? option : nullptr;
}

// The parser takes an option's first value even when it looks like an
// option, and reads "--flag=false" as a value for the flag; for the options
// added here a value beginning with "-" must come after "=", and a flag takes
// no value at all.
void require_plain_values(const CLI::App& app, const std::string& prog, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return;
    if (arg.rfind("--", 0) != 0) continue;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      const std::string name = arg.substr(0, eq);
      if (added_option(app, name) && !value_option(app, name)) usage_error(prog, name + ": takes no value");
      continue;
    }
    if (!value_option(app, arg)) continue;
    if (i + 1 >= args.size()) usage_error(prog, arg + ": expected a value");
    if (args[i + 1].rfind('-', 0) == 0) {
      usage_error(prog, arg + ": expected a value; one that begins with \"-\" is written " + arg + "=VALUE");
    }
    ++i;
  }
}

// "--name=" gives the empty text, which the parser takes only as an
// argument of its own.
std::vector<std::string> empty_values_apart(const CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    const std::string name = arg.substr(0, arg.size() - 1);
    if (arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.back() == '=' && value_option(app, name)) {
      out.push_back(name);
      out.emplace_back();
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

// The help's first column as wide as its widest entry, so that each
// option's words stand on its own line beside it.
void fit_help_columns(CLI::App& app) {
  const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
  if (!formatter) return;
  std::size_t widest = 0;
  for (const CLI::Option* option : app.get_options()) {
    const std::string entry = formatter->make_option_name(option, false) + formatter->make_option_opts(option);
    widest = std::max(widest, entry.size());
  }
  // Two spaces before the entry, one after.
  formatter->column_width(widest + 3);
}

}  // namespace

CLI::Option* add_flag_option(CLI::App& app, const std::string& name, bool& value, const std::string& help) {
  return last_wins(app.add_flag(name, value, help));
}

CLI::Option* add_text_option(CLI::App& app, const std::string& name, std::string& value,
                             const std::string& value_name, const std::string& help) {
  return last_wins(app.add_option(name, value, help))->option_text(value_name);
}

CLI::Option* add_text_option(CLI::App& app, const std::string& name, std::optional<std::string>& value,
                             const std::string& value_name, const std::string& help) {
  return last_wins(app.add_option(name, value, help))->option_text(value_name);
}

CLI::Option* add_list_option(CLI::App& app, const std::string& name, std::vector<std::string>& value,
                             const std::string& value_name, const std::string& help) {
  return last_wins(app.add_option(name, value, help)->expected(1, -1))->option_text(value_name + " ...");
}

CLI::Option* add_choice_option(CLI::App& app, const std::string& name, std::string& value,
                               const std::vector<std::string>& choices, const std::string& value_name,
                               const std::string& help) {
  return add_text_option(app, name, value, value_name, help)->check(CLI::IsMember(choices));
}

void parse_or_exit(CLI::App& app, const std::vector<std::string>& argv) {
  const std::string prog = argv.empty() ? app.get_name() : argv[0];
  app.name(prog);
  fit_help_columns(app);
  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  require_plain_values(app, prog, args);
  const std::vector<std::string> rest = empty_values_apart(app, args);
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    (void)write_stdout_line(app.help());
    exit_process(0);
  } catch (const CLI::ParseError& e) {
    usage_error(prog, e.what());
  }
}

}  // namespace tirsano::common
