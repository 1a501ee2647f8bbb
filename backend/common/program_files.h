#pragma once
// Finding programs to start: the running program's own path and the test
// that a path names something that can be executed.
#include <optional>
#include <string>

namespace tirsano::common {

// The running program's absolute path, symbolic links resolved; empty when
// the system cannot tell.
std::string running_program_path();

// A regular file (symbolic links followed) that this process may execute.
bool is_executable_file(const std::string& path);

// The program `path` names, as the absolute path to start it by: its folder
// resolved as the kernel resolves it (against the working directory, each
// symbolic link followed before the ".." after it), its last part kept, so
// a link there keeps its name. A name without a "/" is looked up on PATH
// (find_executable_on_path), never in the working directory. None when the
// folder does not resolve or what it names is not an executable regular
// file. The file run is the file checked: a ".." is never removed by the
// text alone, which after a link would name another file.
std::optional<std::string> executable_program_path(const std::string& path);

// The first `dir/name` along PATH (from the environment layer; "/bin:/usr/bin"
// when unset) that is an executable entry other than a directory. Empty and
// relative entries of PATH are skipped: the path found is absolute.
std::optional<std::string> find_executable_on_path(const std::string& name);

}  // namespace tirsano::common
