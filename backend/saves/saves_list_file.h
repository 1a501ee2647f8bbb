#pragma once
// The saves list shared with the desktop shell: its cross-process lock, a
// reader that never takes a damaged list for a missing one, the atomic writer
// with its backup copy, and the backup test.
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json_output.h"
#include "net/io_limit.h"

namespace tirsano::saves {

using ordered_json = common::ordered_json;

// The list exists but cannot be read, parsed or locked: never overwrite it.
class SavesListUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The wait for the lock was ended by the run's stop, not by the lock's own
// time-out.
class SavesListLockCutShort : public SavesListUnavailable {
 public:
  using SavesListUnavailable::SavesListUnavailable;
};

// The list's file in the saves folder.
inline constexpr const char* SAVES_LIST_FILE_NAME = "saves_list.json";
inline constexpr double SAVES_LIST_LOCK_WAIT_S = 40.0;
inline constexpr double SAVES_LIST_LOCK_RETRY_S = 0.025;

// The lock wait in force (SAVES_LIST_LOCK_WAIT_S unless a test shortened it).
double saves_list_lock_wait_s();
// Test seam: a shorter lock wait; a value <= 0 restores the default.
void set_saves_list_lock_wait_for_tests(double seconds);

// Exclusive flock on `lock_path`, tried at once and then without blocking
// every 25 ms until the wait runs out: the lock's own wait, or what is left
// of `stop`'s bound when that is less; `stop`'s cancel ends it at once.
// Not re-entrant: a second holder in this process waits like any other.
// The lock file is never written, truncated or deleted. A lock file that is
// missing is created, never through a symbolic link. Throws
// SavesListUnavailable (open failure, a lock path that is no regular file
// or a dangling link, time-out), SavesListLockCutShort or std::system_error.
class _saves_list_flock {
 public:
  explicit _saves_list_flock(const std::string& lock_path, const net::StopBound& stop = {});
  ~_saves_list_flock();
  _saves_list_flock(const _saves_list_flock&) = delete;
  _saves_list_flock& operator=(const _saves_list_flock&) = delete;

 private:
  int fd_ = -1;
};

// The lock of a list: `saves_list_path` + ".lock".
class _saves_list_lock : public _saves_list_flock {
 public:
  explicit _saves_list_lock(const std::string& saves_list_path, const net::StopBound& stop = {});
};

// The list, or none when the file does not exist. Throws SavesListUnavailable,
// also when the list or its ".bak" copy exists but is no regular file (a
// FIFO or device is never opened for reading).
std::optional<ordered_json> _read_saves_list(const std::string& saves_list_path);
// Atomic write, then the ".bak" copy when the list is not empty (a failed
// backup write is ignored). Throws the list write's error. With `stop`, the
// syncs end by its bound; a list or backup placed unsynced is told.
void _write_saves_list(const std::string& saves_list_path, const ordered_json& saves_list,
                       const net::StopBound* stop = nullptr);
// saves_list.json.bak, or an entry "saves_list-*" in saves_list_backups.
bool _saves_list_has_backup(const std::string& saves_dir);

}  // namespace tirsano::saves
