#include "test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/env.h"
#include "common/output.h"

namespace saves_test {
namespace {

constexpr int kTempRootUnreachable = 96;

}  // namespace

TempDir::TempDir() : dir_("saves_store"), path_(dir_.path().string()) {
  // Reachable by the child of run_unprivileged.
  ::chmod(path_.c_str(), 0755);
}

void EnvScope::remember(const std::string& name) {
  if (!saved_.count(name)) saved_[name] = tirsano::common::env_get(name);
}

void EnvScope::set(const std::string& name, const std::string& value) {
  remember(name);
  tirsano::common::env_set(name, value);
}

void EnvScope::unset(const std::string& name) {
  remember(name);
  tirsano::common::env_unset(name);
}

EnvScope::~EnvScope() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      tirsano::common::env_set(name, *value);
    } else {
      tirsano::common::env_unset(name);
    }
  }
}

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  saved_ = ::dup(2);
  file_ = std::tmpfile();
  ::dup2(::fileno(file_), 2);
}

std::string StderrCapture::finish() {
  if (saved_ < 0) return "";
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
  std::rewind(file_);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
  std::fclose(file_);
  file_ = nullptr;
  return out;
}

StderrCapture::~StderrCapture() { (void)finish(); }

StdoutCapture::StdoutCapture() {
  file_ = std::tmpfile();
  tirsano::common::set_stdout_fd_for_tests(::fileno(file_));
}

StdoutCapture::~StdoutCapture() {
  tirsano::common::set_stdout_fd_for_tests(-1);
  std::fclose(file_);
}

std::string StdoutCapture::text() const {
  std::string out;
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  while ((n = ::pread(::fileno(file_), buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

std::vector<std::string> StdoutCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<int> run_unprivileged(const std::function<int()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  const std::string temp_root = std::filesystem::temp_directory_path().string();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    if (::access(temp_root.c_str(), X_OK) != 0) ::_exit(kTempRootUnreachable);
    int rc = 98;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return 97;
  if (WEXITSTATUS(status) == kTempRootUnreachable) {
    std::fprintf(stderr, "user nobody cannot reach %s (TMPDIR): nothing run unprivileged\n", temp_root.c_str());
    return std::nullopt;
  }
  return WEXITSTATUS(status);
}

}  // namespace saves_test
