#pragma once
// Small fixtures shared by the saved-session store tests: temporary folders,
// environment variables restored after a test, standard streams captured,
// and a step run as an unprivileged user in a helper program.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "unit/support/temp_dir.h"

namespace saves_test {

class TempDir {
 public:
  TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  tirsano::testing::TempDir dir_;
  std::string path_;
};

// Sets variables through the environment layer; restores them at the end.
class EnvScope {
 public:
  EnvScope() = default;
  ~EnvScope();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Captures standard error (file descriptor 2) until finish().
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string finish();

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// Routes the process-wide standard-output line writer into a file.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string text() const;
  std::vector<std::string> lines() const;

 private:
  std::FILE* file_ = nullptr;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);

// How a step of the helper program saves_file_step ended.
struct SavesFileStep {
  // "ok", "system_error" (code: its errno), "saves_list_unavailable",
  // "other_error"; or why the helper gave no report (a time-out, a crash).
  std::string result;
  int code = 0;
  std::string what;
  double elapsed_s = 0;  // the step's own time, in the helper
};

// Runs `step` (the helper's arguments, such as {"read-saves-list", path})
// in the helper program as user nobody (when we are root, so that file
// permissions apply). None when the test cannot drop privileges, or when
// that user cannot reach the temporary folder (a TMPDIR private to its owner).
std::optional<SavesFileStep> run_unprivileged(const std::vector<std::string>& step);
// The same as this process's own user.
SavesFileStep run_saves_file_step(const std::vector<std::string>& step);

}  // namespace saves_test
