#include "test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/env.h"
#include "common/output.h"
#include "unit/support/child_programs.h"

namespace saves_test {

TempDir::TempDir() : dir_("saves_store"), path_(dir_.path().string()) {
  // Reachable by the helper that run_unprivileged starts.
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
  file_ = tirsano::testing::unnamed_temp_file();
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
  file_ = tirsano::testing::unnamed_temp_file();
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

namespace {

std::vector<std::string> helper_command(bool as_nobody, const std::vector<std::string>& step) {
  std::vector<std::string> argv = {TIRSANO_SAVES_FILE_STEP_BIN};
  if (as_nobody) argv.push_back("--as-nobody");
  argv.insert(argv.end(), step.begin(), step.end());
  return argv;
}

SavesFileStep run_helper(const std::vector<std::string>& argv) {
  const tirsano::testing::ChildStep run = tirsano::testing::run_child_step(argv);
  SavesFileStep step;
  if (run.report.is_null()) {
    step.result = run.failure;
    return step;
  }
  step.result = run.report.value("result", "");
  step.code = run.report.value("code", 0);
  step.what = run.report.value("what", "");
  step.elapsed_s = run.report.value("elapsed_s", 0.0);
  return step;
}

}  // namespace

std::optional<SavesFileStep> run_unprivileged(const std::vector<std::string>& step) {
  if (::geteuid() != 0) return std::nullopt;
  SavesFileStep result = run_helper(helper_command(true, step));
  if (result.result == "temp_unreachable") {
    std::fprintf(stderr, "user nobody cannot reach %s (TMPDIR): nothing run unprivileged\n", result.what.c_str());
    return std::nullopt;
  }
  return result;
}

SavesFileStep run_saves_file_step(const std::vector<std::string>& step) { return run_helper(helper_command(false, step)); }

}  // namespace saves_test
