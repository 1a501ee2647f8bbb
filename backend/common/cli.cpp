#include "common/cli.h"

#include "common/output.h"
#include "common/process_end.h"

namespace tirsano::common {

void parse_or_exit(CLI::App& app, const std::vector<std::string>& argv) {
  const std::string prog = argv.empty() ? app.get_name() : argv[0];
  app.name(prog);
  std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    (void)write_stdout_line(app.help());
    exit_process(0);
  } catch (const CLI::ParseError& e) {
    write_stderr_line("usage: " + prog + " [options]\n" + prog + ": error: " + e.what());
    exit_process(2);
  }
}

}  // namespace tirsano::common
