#pragma once
// Captured standard output and error for the cloud tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/output.h"
#include "unit/support/temp_dir.h"

namespace tirsano::testing {

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Standard-output lines written through the process-wide writer.
class StdoutCapture {
 public:
  StdoutCapture() : file_(tirsano::testing::unnamed_temp_file()) { common::set_stdout_fd_for_tests(fileno(file_)); }
  ~StdoutCapture() {
    common::set_stdout_fd_for_tests(-1);
    std::fclose(file_);
  }
  std::vector<std::string> lines() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fileno(file_), buf, sizeof(buf), off)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return split_lines(text);
  }

 private:
  FILE* file_;
};

// Standard-error lines, with whole milliseconds of timing lines shown as "N".
inline std::vector<std::string> stderr_lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : split_lines(text)) out.push_back(std::regex_replace(line, std::regex("_ms=[0-9]+"), "_ms=N"));
  return out;
}

}  // namespace tirsano::testing
