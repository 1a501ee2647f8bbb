#include "common/program_files.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/env.h"
#include "common/paths.h"

namespace tirsano::common {

std::string running_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool is_executable_file(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> executable_program_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  // A bare name is a command name, as a shell takes it: never a file in the
  // working folder.
  if (slash == std::string::npos) {
    const std::optional<std::string> found = find_executable_on_path(path);
    return found ? executable_program_path(*found) : std::nullopt;
  }
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  std::string program = resolved.get();
  if (program.back() != '/') program += '/';
  program += path.substr(slash + 1);
  if (!is_executable_file(program)) return std::nullopt;
  return program;
}

std::optional<std::string> find_executable_on_path(const std::string& name) {
  const std::string path = env_get("PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry means the working directory, which holds
    // whatever the user's files hold: never a program to start.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = join_path(dir, name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tirsano::common
