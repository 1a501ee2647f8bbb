#include "saves/whole_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include "common/deadline.h"
#include "common/output.h"
#include "common/regular_file.h"
#include "common/threads.h"
#include "net/openssl_start.h"

namespace tirsano::saves {
namespace {

[[noreturn]] void throw_os_error(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// First 8 hex digits of a version-4 UUID: 32 random bits.
std::string random_hex8() {
  unsigned char bytes[4];
  net::start_openssl();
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

constexpr WholeFileCalls SYSTEM_CALLS{system_rename_no_replace, ::link, ::rename, ::write, ::fsync, ::fstat, random_hex8};
WholeFileCalls g_calls = SYSTEM_CALLS;

// The errors of a file system that lacks the call (FUSE and network mounts
// answer EPERM or EOPNOTSUPP where a local one has it).
bool call_missing(int err) { return err == EINVAL || err == EPERM || err == ENOSYS || err == EOPNOTSUPP; }

// Claims `to` with an empty file made only when nothing has that name, then
// renames `from` over it: 0, EEXIST, or the error, the claim then removed so
// no empty file is left under the name. The claim is closed before the
// rename, since a share backed by SMB refuses a rename over an open file,
// and removed only while the name is still the claim's: another may have
// put a file there since (a claim whose identity cannot be read is removed
// at once).
int rename_over_claim(const std::string& from, const std::string& to, mode_t mode) {
  struct stat claimed {};
  {
    const common::RegularFileOpen claim = common::create_new_file(to, mode);
    if (!claim) return claim.error != 0 ? claim.error : EEXIST;
    if (g_calls.fstat(claim.fd.get(), &claimed) != 0) {
      const int err = errno;
      // Without its identity the claim could not be told later from what
      // another puts there; made an instant ago, it goes now.
      ::unlink(to.c_str());
      return err;
    }
  }
  if (g_calls.rename(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  if (common::names_file(to, claimed)) ::unlink(to.c_str());
  return err;
}

// Puts `from` at `to` only when nothing there has that name: 0, EEXIST, or
// the error. Without rename-no-replace the file gets a hard link and loses
// its old name; without hard links too, it is renamed over a claim.
int place_no_replace(const std::string& from, const std::string& to, mode_t mode) {
  if (g_calls.rename_no_replace(from.c_str(), to.c_str()) == 0) return 0;
  if (!call_missing(errno)) return errno;
  if (g_calls.link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (!call_missing(errno)) return errno;
  return rename_over_claim(from, to, mode);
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

std::string DurableRename::describe(const std::string& from, const std::string& to) const {
  std::string what;
  switch (failed) {
    case DurableRenameStep::None:
      return "";
    case DurableRenameStep::OpenFile:
      what = "cannot open " + from;
      break;
    case DurableRenameStep::SyncFile:
      what = "cannot sync " + from + " to storage";
      break;
    case DurableRenameStep::Rename:
      what = "cannot rename " + from + " to " + to;
      break;
    case DurableRenameStep::RenameLate:
      // The rename is in the kernel's hands: it may still land.
      return "cannot rename " + from + " to " + to + ": the file system did not answer in time (should it answer "
             "later, the file is at " + to + ")";
  }
  return std::system_error(error, std::generic_category(), what).what();
}

net::IoClock::time_point file_step_deadline(const net::StopBound& bound, double reserve_s, FileStep step) {
  if (!bound.deadline) return common::deadline_after(std::chrono::duration<double>(FILE_STEP_TIMEOUT_S));
  const double past = step == FileStep::placing ? FILE_STEPS_PAST_DEADLINE_S : FILE_STEPS_PAST_DEADLINE_S / 2;
  const auto least = std::min(common::deadline_after(std::chrono::duration<double>(FILE_STEP_GRACE_S)),
                              common::deadline_after(past, *bound.deadline));
  return std::max(bound.earlier_by(reserve_s).deadline.value(), least);
}

std::shared_ptr<const common::FileDescriptor> own_descriptor(int fd) {
  const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  // Whoever lets go of it last, the step or its caller, never waits for its
  // close: on a FUSE or network folder that stopped answering, a close waits
  // for the file system as a write does.
  return std::shared_ptr<const common::FileDescriptor>(
      new common::FileDescriptor(own), [](const common::FileDescriptor* descriptor) {
        try {
          (void)common::start_background_thread("file-close", [descriptor] { delete descriptor; });
        } catch (...) {
          // No thread to spare: it stays open until the process ends.
        }
      });
}

namespace {

// The sync of the file open on `fd`, left behind at the bound: none then,
// else 0 or its errno. On a descriptor of its own, which a sync left behind
// keeps. Without one (too many open files) the sync is not had, which is
// no failure of the disk: none, as for one left behind.
std::optional<int> sync_within(int fd, const net::StopBound& bound) {
  const auto own = own_descriptor(fd);
  if (!own) return std::nullopt;
  return common::call_within<int>(
      "file-sync", file_step_deadline(bound, FILE_SYNC_STOP_RESERVE_S, FileStep::finishing), bound.cancel.get(),
      [own] { return g_calls.fsync(own->get()) == 0 ? 0 : errno; });
}

// False when the folder's sync was left behind: the file is in place, but
// its place may not survive a power cut, which the caller tells as a sync
// left behind.
bool sync_folder_within(const std::string& path, const net::StopBound& bound) {
  return common::run_within("folder-sync", file_step_deadline(bound, FILE_STEP_STOP_RESERVE_S, FileStep::finishing),
                            bound.cancel.get(), [path] { sync_folder_of(path); });
}

// Each step where the kernel may hold it, left behind at the bound's
// deadline: the caller goes on whatever the file does.
DurableRename rename_within(const std::string& from, const std::string& to, int fd, const net::StopBound& bound) {
  DurableRename result;
  const std::optional<int> synced = sync_within(fd, bound);
  if (synced && *synced != 0) return {DurableRenameStep::SyncFile, *synced};
  result.unsynced = !synced;
  // A rename needs no data: it is done even after a later stop, within the
  // deadline.
  const std::optional<int> renamed = call_fenced<int>(
      "file-rename", file_step_deadline(bound, FILE_STEP_STOP_RESERVE_S, FileStep::placing), nullptr,
      [from, to](const StepFence& fence) {
        if (fence_up(fence)) return ECANCELED;
        return g_calls.rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      });
  if (!renamed) return {DurableRenameStep::RenameLate, 0, result.unsynced};
  if (*renamed != 0) return {DurableRenameStep::Rename, *renamed, result.unsynced};
  if (!sync_folder_within(to, bound)) result.unsynced = true;
  return result;
}

}  // namespace

DurableRename rename_durably(const std::string& from, const std::string& to, int held_fd,
                             const net::StopBound* bound) {
  common::RegularFileOpen file;
  if (held_fd < 0) {
    file = common::open_regular_file(from, O_RDONLY | O_NOFOLLOW);
    if (!file) return {DurableRenameStep::OpenFile, file.error != 0 ? file.error : EINVAL};
  }
  const int fd = held_fd >= 0 ? held_fd : file.fd.get();
  if (bound) return rename_within(from, to, fd, *bound);
  if (g_calls.fsync(fd) != 0) return {DurableRenameStep::SyncFile, errno};
  if (g_calls.rename(from.c_str(), to.c_str()) != 0) return {DurableRenameStep::Rename, errno};
  sync_folder_of(to);
  return {};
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
  if (error_ == 0 && fd_ >= 0 && !common::write_all_fd(fd_, data, g_calls.write)) error_ = errno;
  if (error_ != 0) throw_os_error(error_, "cannot write " + path_);
}

void WholeFile::copy_whole_from(int fd, std::size_t block_bytes, std::optional<std::uint64_t> limit) {
  std::string block(block_bytes, '\0');
  std::uint64_t at = 0;
  while (!limit || at < *limit) {
    const std::size_t want = limit ? static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), *limit - at))
                                   : block.size();
    const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      throw_os_error(err, "cannot read what is copied to " + path_);
    }
    if (n == 0) return;
    write(std::string_view(block.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
}

void WholeFile::keep_mode_and_times(const struct stat& st) {
  if (error_ != 0 || fd_ < 0) throw_os_error(error_ != 0 ? error_ : EBADF, "cannot write " + path_);
  if (::fchmod(fd_, st.st_mode & 07777) != 0) {
    const int err = errno;
    throw_os_error(err, "cannot set the permissions of " + path_);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd_, times) != 0) {
    const int err = errno;
    throw_os_error(err, "cannot set the times of " + path_);
  }
}

// A full disk may only show here, when delayed writes meet the storage. A
// file that failed once is never placed. The rename that places the file
// goes by its temporary name: what another took that name for is not placed.
void WholeFile::finish() {
  bool replaced = false;
  if (fd_ >= 0) {
    if (error_ == 0) sync();
    if (error_ == 0 && !common::names_open_file(temp_path_, fd_)) {
      error_ = EEXIST;
      replaced = true;
    }
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
  }
  if (replaced) throw_os_error(error_, "cannot save " + path_ + " (its temporary file was replaced)");
  if (error_ != 0) throw_os_error(error_, "cannot write " + path_);
}

void WholeFile::sync() {
  if (!bound_) {
    if (g_calls.fsync(fd_) != 0) error_ = errno;
    return;
  }
  const std::optional<int> synced = sync_within(fd_, *bound_);
  if (!synced) unsynced_ = true;
  else if (*synced != 0) error_ = *synced;
}

void WholeFile::sync_folder(const std::string& placed) {
  if (bound_) {
    if (!sync_folder_within(placed, *bound_)) unsynced_ = true;
    return;
  }
  sync_folder_of(placed);
}

void WholeFile::check_fence() const {
  if (fence_up(fence_)) throw_os_error(ECANCELED, "cannot save " + path_ + " (given up by the save)");
}

void WholeFile::place(std::span<const std::optional<double>> retry_delays) {
  finish();
  check_fence();
  for (std::size_t attempt = 0;; ++attempt) {
    if (g_calls.rename(temp_path_.c_str(), path_.c_str()) == 0) break;
    const int err = errno;
    if ((err != EACCES && err != EPERM) || attempt >= retry_delays.size() || !retry_delays[attempt])
      throw_os_error(err, path_);
    std::this_thread::sleep_for(std::chrono::duration<double>(*retry_delays[attempt]));
  }
  placed_ = true;
  sync_folder(path_);
}

bool WholeFile::place_if_free(const std::string& target) {
  finish();
  check_fence();
  const int err = place_no_replace(temp_path_, target, mode_);
  if (err == EEXIST) return false;
  if (err != 0) throw_os_error(err, "cannot save " + target);
  placed_ = true;
  sync_folder(target);
  return true;
}

void say_unsynced(const std::string& what, const std::string& saved) {
  common::write_stderr_line("[warn] " + what + " is saved as " + saved +
                            ", but its sync did not finish in time: its last writes may not have reached the disk");
}

}  // namespace tirsano::saves
