#pragma once
// Captures what the backend prints: standard-output lines through the
// output module's test seam, standard error by redirecting descriptor 2.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_output.h"
#include "common/output.h"
#include "unit/support/temp_dir.h"

namespace tirsano::testing {

inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

class CaptureFile {
 public:
  int fd() const { return file_.fd(); }
  std::vector<std::string> lines() const { return split_lines(read_whole_file(file_.path())); }

 private:
  TempFile file_{"tirsano-capture"};
};

class StdoutCapture : public CaptureFile {
 public:
  StdoutCapture() { common::set_stdout_fd_for_tests(fd()); }
  ~StdoutCapture() { common::set_stdout_fd_for_tests(-1); }
  std::vector<common::ordered_json> json_lines() const {
    std::vector<common::ordered_json> out;
    for (auto& l : lines()) out.push_back(common::ordered_json::parse(l));
    return out;
  }
};

class StderrCapture : public CaptureFile {
 public:
  StderrCapture() : saved_(::dup(2)) { ::dup2(fd(), 2); }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

}  // namespace tirsano::testing
