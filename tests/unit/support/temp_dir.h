#pragma once
// Private temporary folders and files for one test, under TMPDIR (or /tmp),
// removed with everything in them.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tirsano::testing {

// A mkdtemp/mkstemp pattern for `prefix` in the temporary folder.
inline std::string temp_pattern(const std::string& prefix) {
  return (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
}

// An unnamed read-write file in the temporary folder, gone once closed:
// std::tmpfile() would make it in /tmp whatever TMPDIR says.
inline FILE* unnamed_temp_file() {
  std::string pattern = temp_pattern("tirsano-unnamed");
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(pattern.c_str());
  FILE* file = ::fdopen(fd, "w+");
  if (!file) {
    ::close(fd);
    throw std::runtime_error("fdopen failed");
  }
  return file;
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string pattern = temp_pattern(prefix);
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// An empty file of this process's own, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& prefix) {
    std::string pattern = temp_pattern(prefix);
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace tirsano::testing
