#pragma once
// A file the save writes appears under its name whole or not at all: it is
// written under a temporary name in the same folder, synced to storage and
// renamed into place; on any failure the temporary file is removed, so a
// full disk or a crash never leaves a short file under the real name. Once
// placed, the folder is synced too: the new name is then as durable as the
// file's data, so a save reported done survives a power cut.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/regular_file.h"
#include "common/threads.h"
#include "net/io_limit.h"

namespace tirsano::saves {

// Raised once the save has given up a step on a file that may hang (its
// time ran out, or a later stop cut it). A step left behind in a call the
// kernel holds checks it before each change it would make next (a place, a
// rename, a copy, a removal, a cut): what the save has told stays true.
using StepFence = std::shared_ptr<const std::atomic<bool>>;
inline bool fence_up(const StepFence& fence) { return fence && fence->load(); }

// Runs `step` as common::call_within does, giving it a fence that is raised
// when the step is left behind.
template <typename Result>
std::optional<Result> call_fenced(std::string name, net::IoClock::time_point deadline, const common::Event* cancel,
                                  std::function<Result(const StepFence&)> step) {
  auto fence = std::make_shared<std::atomic<bool>>(false);
  std::optional<Result> result = common::call_within<Result>(
      std::move(name), deadline, cancel, [fence, step = std::move(step)] { return step(fence); });
  if (!result) fence->store(true);
  return result;
}

// A descriptor of a step's own on the file open on `fd`, which a step left
// behind keeps: the number `fd` may be given to another file once the run
// lets go of it. Its close, whoever lets go of it last, is left to a thread
// of its own. None when none can be had (too many open files).
std::shared_ptr<const common::FileDescriptor> own_descriptor(int fd);

// Temporary names tried before the file is given up: each is random, so one
// taken means something was planted there.
inline constexpr int WHOLE_FILE_TEMP_NAME_ATTEMPTS = 8;

class WholeFile {
 public:
  // Creates the temporary file for `path` (permission bits `mode` less the
  // umask); `temp_suffix` ends its name (a program that picks its output
  // format by the name's ending writes it). The temporary file is always a
  // new one: a name that is taken (a file, a link, a FIFO) is passed over
  // for another. Throws std::system_error.
  explicit WholeFile(std::string path, mode_t mode = 0644, std::string_view temp_suffix = "");
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  const std::string& temp_path() const { return temp_path_; }
  // Throws std::system_error ("cannot write " + the path).
  void write(std::string_view data);
  // Copies the file open on `fd` from its start, at most `limit` bytes
  // (none: all of it), by offset: the descriptor's own position, which
  // another holding it may share, is left alone. Throws std::system_error.
  void copy_whole_from(int fd, std::size_t block_bytes, std::optional<std::uint64_t> limit);
  // Gives the file `st`'s permission bits and access and modification
  // times. Throws std::system_error.
  void keep_mode_and_times(const struct stat& st);
  // Its sync and its folder's end by the stop's bound (file_step_deadline)
  // instead of waiting for the disk: a file system that stopped answering
  // holds no stop. A sync left behind leaves the file placed all the same
  // (unsynced()).
  void bound_syncs_by(const net::StopBound& bound) { bound_ = bound; }
  // Placed only while `fence` is down: a step the save gave up places
  // nothing.
  void fence_by(StepFence fence) { fence_ = std::move(fence); }
  // The file was placed, but its sync or its folder's did not return in
  // time: its last writes, or its place, may not have reached the disk.
  bool unsynced() const { return unsynced_; }
  // Syncs the file and renames it over the path. A rename refused with
  // EACCES or EPERM is tried again after each wait of `retry_delays` that
  // is not none. Throws std::system_error.
  void place(std::span<const std::optional<double>> retry_delays = {});
  // Syncs the file and puts it at `target` only when nothing there has that
  // name: false when something has (the file stays unplaced). Works on file
  // systems without rename-no-replace or hard links, where an empty file
  // created only when the name is free claims it and the file is renamed
  // over that one: nothing is ever written under the target's name. Throws
  // std::system_error.
  bool place_if_free(const std::string& target);

 private:
  void finish();
  void sync();
  void sync_folder(const std::string& placed);
  // Throws once the save gave up the step that writes this file.
  void check_fence() const;

  std::string path_;
  std::string temp_path_;
  mode_t mode_;
  int fd_ = -1;
  int error_ = 0;  // the first failure; the file is then never placed
  bool placed_ = false;
  std::optional<net::StopBound> bound_;
  StepFence fence_;
  bool unsynced_ = false;
};

// The step of rename_durably() that failed. RenameLate: the rename did not
// return in time (the file system stopped answering); it may still happen.
enum class DurableRenameStep { None, OpenFile, SyncFile, Rename, RenameLate };

// What a file system that stops answering (a network folder, a stalled USB
// stick) may cost the save: a sync gets until the stop's deadline less
// this, or this long without a stop; a later stop cuts it short.
inline constexpr double FILE_SYNC_STOP_RESERVE_S = 2.0;
// The same for the quick steps after it (a rename, a folder's sync).
inline constexpr double FILE_STEP_STOP_RESERVE_S = 1.0;
inline constexpr double FILE_STEP_TIMEOUT_S = 30.0;
// Each step gets at least this long, even when an earlier step (a lock
// held by another program) took the time up to the stop's deadline: a sync
// or a rename on a healthy disk is done well within it.
inline constexpr double FILE_STEP_GRACE_S = 0.25;
// ... yet never past the stop's deadline by more than this, however many
// steps there are (a sync, a rename and a folder's sync a file, two files
// with AAC): the rest of the time the stop keeps after its deadline is for
// the save's last lines and the process's end. A step whose file may be
// left as it is (a sync, a cut to its length) ends by the first half of
// it, so that a slow disk's sync leaves a rename or copy, which the file's
// place in the saves hangs on, its time.
inline constexpr double FILE_STEPS_PAST_DEADLINE_S = 0.5;
enum class FileStep { placing, finishing };

struct DurableRename {
  DurableRenameStep failed = DurableRenameStep::None;
  int error = 0;  // errno of the failed step
  // The sync, or the folder's after the rename, did not return in time:
  // the file was renamed all the same, and its last writes (or its new
  // name) may not have reached the disk yet.
  bool unsynced = false;

  bool done() const { return failed == DurableRenameStep::None; }
  // Only a move to another file system may be done by copying instead.
  bool cross_device() const { return failed == DurableRenameStep::Rename && error == EXDEV; }
  // What failed, naming the file, with the system's text.
  std::string describe(const std::string& from, const std::string& to) const;
};

// Syncs the file at `from` to storage, renames it over `to` and syncs the
// folder: a file another program wrote (the live encoder's) then is as
// durable as one written here. On a failure the file stays at `from`. A
// failed sync is final: the system reports a lost write once, so a second
// sync would succeed with the data still lost. `held_fd`, when not -1, is a
// descriptor the caller holds open on `from`: the file is synced through it,
// never opened again by name (its permissions need not allow that).
// `bound`, when given: each step runs where it can be left behind (a call
// the kernel holds on a file that hangs) by the bound's deadline (see
// FILE_SYNC_STOP_RESERVE_S); a sync left behind leaves the file renamed
// unsynced, a rename left behind fails with RenameLate.
DurableRename rename_durably(const std::string& from, const std::string& to, int held_fd = -1,
                             const net::StopBound* bound = nullptr);

// The deadline of a step on a file that may hang: the stop's less
// `reserve_s`, else FILE_STEP_TIMEOUT_S from now; FILE_STEP_GRACE_S from
// now at the least, though not past the stop's deadline by more than
// FILE_STEPS_PAST_DEADLINE_S (`placing`) or half of it (`finishing`).
net::IoClock::time_point file_step_deadline(const net::StopBound& bound, double reserve_s, FileStep step);

// Syncs the folder holding `path`, after a rename or link put a file there.
// A file system that cannot sync a folder is taken as it is; another failure
// is said on standard error ("[warn] ...").
void sync_folder_of(const std::string& path);

// Test seam: the calls that put a file in place and the temporary names, so
// a test can play a file system without some of them, fail a write, a sync,
// a stat or a rename, watch them and plant a file at a temporary name.
struct WholeFileCalls {
  int (*rename_no_replace)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*rename)(const char* from, const char* to);
  ssize_t (*write)(int fd, const void* data, size_t size);  // a WholeFile's writes
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct stat* st);  // of the files it opens
  std::string (*random_name)();  // the random part of a temporary name
};
WholeFileCalls system_whole_file_calls();
// Not thread-safe: set before the code under test runs; system_whole_file_calls() restores.
void set_whole_file_calls_for_tests(const WholeFileCalls& calls);

// The line for a file saved whose sync did not return in time: `what` (the
// audio recording, the transcript) "is saved as" `saved`.
void say_unsynced(const std::string& what, const std::string& saved);

}  // namespace tirsano::saves
