#include "common/program_files.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "common/env.h"

namespace tirsano::common {

std::string running_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string absolute_lexical(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = std::filesystem::current_path(ec) / p;
  }
  std::string out = p.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool is_executable_file(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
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

std::string join_path(std::string_view left, std::string_view right) {
  std::string out(left);
  if (!out.empty() && out.back() != '/') out += '/';
  out += right;
  return out;
}

}  // namespace tirsano::common
