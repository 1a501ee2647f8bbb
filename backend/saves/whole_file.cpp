#include "saves/whole_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include "common/output.h"
#include "common/regular_file.h"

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

int system_rename_no_replace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

constexpr WholeFileCalls SYSTEM_CALLS{system_rename_no_replace, ::link, ::write, ::fsync, random_hex8};
WholeFileCalls g_calls = SYSTEM_CALLS;

// The errors of a file system that lacks the call (FUSE and network mounts
// answer EPERM or EOPNOTSUPP where a local one has it).
bool call_missing(int err) { return err == EINVAL || err == EPERM || err == ENOSYS || err == EOPNOTSUPP; }

// Copies `from` into `to`, created only when nothing has that name: 0,
// EEXIST, or the error, with the part written removed.
int copy_into_new_file(const std::string& from, const std::string& to, mode_t mode) {
  common::RegularFileOpen in = common::open_regular_file(from, O_RDONLY | O_NOFOLLOW);
  if (!in) return in.error != 0 ? in.error : EINVAL;
  common::RegularFileOpen out = common::create_new_file(to, mode);
  if (!out) return out.error != 0 ? out.error : EEXIST;
  int err = 0;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    if (!common::write_all_fd(out.fd.get(), std::string_view(block, static_cast<std::size_t>(n)), g_calls.write)) {
      err = errno;
      break;
    }
  }
  if (err == 0 && g_calls.fsync(out.fd.get()) != 0) err = errno;
  if (::close(out.fd.release()) != 0 && err == 0) err = errno;
  if (err != 0) ::unlink(to.c_str());
  return err;
}

// Puts `from` at `to` only when nothing there has that name: 0, EEXIST, or
// the error. Without rename-no-replace the file gets a hard link and loses
// its old name; without hard links too, it is copied.
int place_no_replace(const std::string& from, const std::string& to, mode_t mode) {
  if (g_calls.rename_no_replace(from.c_str(), to.c_str()) == 0) return 0;
  if (!call_missing(errno)) return errno;
  if (g_calls.link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (!call_missing(errno)) return errno;
  const int err = copy_into_new_file(from, to, mode);
  if (err == 0) ::unlink(from.c_str());
  return err;
}

// `path` + "." + process id + "." + 8 random hexadecimal digits + ".tmp" +
// `suffix`: beside its target, so the rename that puts it in place is atomic.
std::string temporary_path_for(const std::string& path, std::string_view suffix) {
  return path + "." + std::to_string(::getpid()) + "." + g_calls.random_name() + ".tmp" + std::string(suffix);
}

}  // namespace

WholeFileCalls system_whole_file_calls() { return SYSTEM_CALLS; }

void set_whole_file_calls_for_tests(const WholeFileCalls& calls) { g_calls = calls; }

void sync_folder_of(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  int err = 0;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    if (g_calls.fsync(fd) != 0) err = errno;
    ::close(fd);
  }
  // Some file systems keep no folder data of their own to sync.
  if (err == 0 || err == EINVAL || err == EROFS || err == EOPNOTSUPP) return;
  common::write_stderr_line("[warn] cannot sync the folder of " + path + " (" + std::generic_category().message(err) +
                            "); a power cut may still lose it");
}

int rename_durably(const std::string& from, const std::string& to) {
  common::RegularFileOpen file = common::open_regular_file(from, O_RDONLY | O_NOFOLLOW);
  if (!file) return file.error != 0 ? file.error : EINVAL;
  if (g_calls.fsync(file.fd.get()) != 0) return errno;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  sync_folder_of(to);
  return 0;
}

WholeFile::WholeFile(std::string path, mode_t mode, std::string_view temp_suffix)
    : path_(std::move(path)), mode_(mode) {
  for (int attempt = 0; attempt < WHOLE_FILE_TEMP_NAME_ATTEMPTS; ++attempt) {
    temp_path_ = temporary_path_for(path_, temp_suffix);
    common::RegularFileOpen created = common::create_new_file(temp_path_, mode);
    if (created) {
      fd_ = created.fd.release();
      return;
    }
    // O_EXCL refuses whatever has the name; nothing else can be in the way.
    const int err = created.error != 0 ? created.error : EEXIST;
    if (err != EEXIST) throw_os_error(err, "cannot create " + path_);
  }
  throw_os_error(EEXIST, "cannot create " + path_ + " (every temporary name tried was taken)");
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
    if (error_ == 0 && g_calls.fsync(fd_) != 0) error_ = errno;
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
  sync_folder_of(path_);
}

bool WholeFile::place_if_free(const std::string& target) {
  finish();
  const int err = place_no_replace(temp_path_, target, mode_);
  if (err == EEXIST) return false;
  if (err != 0) throw_os_error(err, "cannot save " + target);
  placed_ = true;
  sync_folder_of(target);
  return true;
}

}  // namespace tirsano::saves
