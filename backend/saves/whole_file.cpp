#include "saves/whole_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>
#include <thread>

#include "common/output.h"

namespace tirsano::saves {
namespace {

[[noreturn]] void throw_os_error(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// First 8 hex digits of a version-4 UUID: 32 random bits.
std::string random_hex8() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  char out[9];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return out;
}

// A rename that never replaces: 0, or the error. A file system without the
// flag gets a hard link and the removal of the old name instead.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// `path` + "." + process id + "." + 8 random hexadecimal digits + ".tmp" +
// `suffix`: beside its target, so the rename that puts it in place is atomic.
std::string temporary_path_for(const std::string& path, std::string_view suffix) {
  return path + "." + std::to_string(::getpid()) + "." + random_hex8() + ".tmp" + std::string(suffix);
}

}  // namespace

WholeFile::WholeFile(std::string path, mode_t mode, std::string_view temp_suffix)
    : path_(std::move(path)), temp_path_(temporary_path_for(path_, temp_suffix)) {
  fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) throw_os_error(errno, "cannot create " + path_);
}

WholeFile::~WholeFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(temp_path_.c_str());
}

void WholeFile::write(std::string_view data) {
  if (error_ == 0 && fd_ >= 0 && !common::write_all_fd(fd_, data)) error_ = errno;
  if (error_ != 0) throw_os_error(error_, "cannot write " + path_);
}

// A full disk may only show here, when delayed writes meet the storage. A
// file that failed once is never placed.
void WholeFile::finish() {
  if (fd_ >= 0) {
    if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
  }
  if (error_ != 0) throw_os_error(error_, "cannot write " + path_);
}

void WholeFile::place(std::span<const std::optional<double>> retry_delays) {
  finish();
  for (std::size_t attempt = 0;; ++attempt) {
    if (::rename(temp_path_.c_str(), path_.c_str()) == 0) break;
    const int err = errno;
    if ((err != EACCES && err != EPERM) || attempt >= retry_delays.size() || !retry_delays[attempt])
      throw_os_error(err, path_);
    std::this_thread::sleep_for(std::chrono::duration<double>(*retry_delays[attempt]));
  }
  placed_ = true;
}

bool WholeFile::place_if_free(const std::string& target) {
  finish();
  const int err = rename_no_replace(temp_path_, target);
  if (err == EEXIST) return false;
  if (err != 0) throw_os_error(err, "cannot save " + target);
  placed_ = true;
  return true;
}

}  // namespace tirsano::saves
