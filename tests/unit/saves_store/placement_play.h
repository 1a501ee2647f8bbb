#pragma once
// Plays, for one test's scope, a file system without some of the calls that
// put a saved file in place (rename-no-replace, hard links), writes that run
// out of room, a file sync that loses a write, renames refused (every one,
// or those over a file still open, as a share backed by SMB refuses them),
// a rename's target replaced by another program before the rename fails,
// folders that cannot be synced, open files that cannot be stated,
// temporary names already taken and a link planted at a temporary name
// mid-write; and notes each of those calls and every sync, with what the
// folder held when it was synced. The real calls run underneath.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "saves/whole_file.h"

namespace saves_test {

class PlacementPlay {
 public:
  // Errors the calls answer instead of running (0: they run).
  struct Refusals {
    int rename_no_replace;
    int link;
  };
  // Name -> inode of a folder when it was synced.
  using FolderState = std::map<std::string, ino_t>;

  explicit PlacementPlay(Refusals refusals = {0, 0}) {
    {
      // A step the last case left behind may still be in a call.
      std::unique_lock lock(hang().mutex);
      hang().changed.wait_for(lock, std::chrono::seconds(10), [] { return hang().in_calls == 0; });
      const std::lock_guard state_lock(state_mutex());
      state() = State{};
      state().refusals = refusals;
      hang().playing = true;
    }
    tirsano::saves::set_whole_file_calls_for_tests({rename_no_replace, link, rename, write, fsync, fstat, random_name});
  }
  ~PlacementPlay() {
    release_hung_syncs();
    tirsano::saves::set_whole_file_calls_for_tests(tirsano::saves::system_whole_file_calls());
    // A step left behind that is still in a call is let finish before the
    // state it writes goes to the next case; one that calls later (it took
    // the play's call before the system's were put back) gets the system's.
    std::unique_lock lock(hang().mutex);
    hang().playing = false;
    hang().changed.wait_for(lock, std::chrono::seconds(10), [] { return hang().in_calls == 0; });
  }
  PlacementPlay(const PlacementPlay&) = delete;
  PlacementPlay& operator=(const PlacementPlay&) = delete;

  // "rename_no_replace <name>", "link <name>", "rename <name>" (with " over
  // <size> bytes" when a file had the name), "write <name written>", "sync
  // file", "sync folder", in the order made.
  std::vector<std::string> events() const {
    const std::lock_guard state_lock(state_mutex());
    return state().events;
  }
  // What each folder sync found, in order.
  std::vector<FolderState> folder_syncs() const {
    const std::lock_guard state_lock(state_mutex());
    return state().folders;
  }
  void clear_events() {
    const std::lock_guard state_lock(state_mutex());
    state().events.clear();
    state().folders.clear();
  }
  // The writes take this many bytes in all, then fail with ENOSPC.
  void room_for(std::size_t bytes) {
    const std::lock_guard state_lock(state_mutex());
    state().room = bytes;
  }
  // The next file sync fails with `err`, as a write-back error is reported:
  // once, the syncs after it succeeding.
  void next_file_sync_fails(int err) {
    const std::lock_guard state_lock(state_mutex());
    state().file_sync_error = err;
  }
  // Every sync of the file at `path` (and with `folders_too`, of every
  // folder) waits until released, unnoted: a file system that stopped
  // answering (a network folder, a stalled USB stick).
  void syncs_of_hang(const std::string& path, bool folders_too = false) {
    std::lock_guard lock(hang().mutex);
    hang().held = true;
    hang().path = path;
    hang().folders = folders_too;
  }
  // Every sync of every file and folder waits until released: the whole
  // saves folder on a file system that stopped answering.
  void every_sync_hangs() { syncs_of_hang("", true); }
  // Every write of a saved file waits until released: a copy on a file
  // system that stopped answering.
  void writes_hang() {
    std::lock_guard lock(hang().mutex);
    hang().writes = true;
  }
  // Whether a write waits now.
  static bool a_write_waits() {
    std::lock_guard lock(hang().mutex);
    return hang().writes_waiting > 0;
  }
  // Lets the hung syncs and writes go on, and waits until they have
  // returned.
  static void release_hung_syncs() {
    std::unique_lock lock(hang().mutex);
    hang().held = false;
    hang().writes = false;
    hang().changed.notify_all();
    hang().changed.wait(lock, [] { return hang().waiting == 0 && hang().writes_waiting == 0; });
  }
  // Every rename fails with `err` (0: they run).
  void renames_fail(int err) {
    const std::lock_guard state_lock(state_mutex());
    state().rename_error = err;
  }
  // A rename over a file that this process has open fails with EBUSY.
  void renames_over_open_files_refused() {
    const std::lock_guard state_lock(state_mutex());
    state().open_target_busy = true;
  }
  // Before a rename fails, another program puts a file holding `text` at
  // its target.
  void target_replaced_when_a_rename_fails(const std::string& text) {
    const std::lock_guard state_lock(state_mutex());
    state().replacement = text;
  }
  // At the next write, the file written loses its name to a symbolic link
  // to `target`.
  void plant_link_at_next_write(const std::string& target) {
    const std::lock_guard state_lock(state_mutex());
    state().link_target = target;
  }
  // A folder sync fails with `err`.
  void folder_sync_fails(int err) {
    const std::lock_guard state_lock(state_mutex());
    state().folder_sync_error = err;
  }
  // A stat of an open file named `name` fails with `err`.
  void stat_of_open_file_fails(const std::string& name, int err) {
    const std::lock_guard state_lock(state_mutex());
    state().stat_error_name = name;
    state().stat_error = err;
  }
  // The random parts of the next temporary names.
  void next_names(std::deque<std::string> names) {
    const std::lock_guard state_lock(state_mutex());
    state().names = std::move(names);
  }

  static FolderState folder_state(const std::string& dir) {
    FolderState out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0) out[entry.path().filename().string()] = st.st_ino;
    }
    return out;
  }

 private:
  struct State {
    Refusals refusals;
    std::vector<std::string> events;
    std::vector<FolderState> folders;
    std::size_t room = static_cast<std::size_t>(-1);
    int folder_sync_error = 0;
    int file_sync_error = 0;
    std::string stat_error_name;
    int stat_error = 0;
    int rename_error = 0;
    bool open_target_busy = false;
    std::string replacement;
    std::string link_target;
    std::deque<std::string> names;
  };
  static State& state() {
    static State s;
    return s;
  }
  // The engine makes its calls on several threads (a step left behind
  // beside the next), so each call's use of the state is one at a time.
  static std::mutex& state_mutex() {
    static std::mutex m;
    return m;
  }
  // Apart from State: a sync left hanging runs on while the test goes on.
  struct Hang {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::string path;
    bool folders = false;
    int waiting = 0;
    bool writes = false;
    int writes_waiting = 0;
    // Calls of the play under way: a step the save left behind may still be
    // in one when the next case resets the state.
    int in_calls = 0;
    // Between a play's making and its end; a call outside is the system's.
    bool playing = false;
  };
  struct InCall {
    InCall() {
      std::lock_guard lock(hang().mutex);
      played = hang().playing;
      if (played) ++hang().in_calls;
    }
    ~InCall() {
      if (!played) return;
      std::lock_guard lock(hang().mutex);
      --hang().in_calls;
      hang().changed.notify_all();
    }
    bool played = false;
  };
  static Hang& hang() {
    static Hang h;
    return h;
  }
  static std::string name_of(const char* path) { return std::filesystem::path(path).filename().string(); }

  static int rename_no_replace(const char* from, const char* to) {
    const InCall in_call;
    if (!in_call.played) return tirsano::saves::system_whole_file_calls().rename_no_replace(from, to);
    const std::lock_guard state_lock(state_mutex());
    state().events.push_back("rename_no_replace " + name_of(to));
    if (state().refusals.rename_no_replace != 0) {
      errno = state().refusals.rename_no_replace;
      return -1;
    }
    return tirsano::saves::system_whole_file_calls().rename_no_replace(from, to);
  }
  static int link(const char* from, const char* to) {
    const InCall in_call;
    if (!in_call.played) return ::link(from, to);
    const std::lock_guard state_lock(state_mutex());
    state().events.push_back("link " + name_of(to));
    if (state().refusals.link != 0) {
      errno = state().refusals.link;
      return -1;
    }
    return ::link(from, to);
  }
  static std::string path_of(int fd) {
    char link_path[64];
    std::snprintf(link_path, sizeof link_path, "/proc/self/fd/%d", fd);
    return std::filesystem::read_symlink(link_path).string();
  }
  static bool open_here(const char* path) {
    struct stat named {};
    if (::lstat(path, &named) != 0) return false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      struct stat st {};
      if (::fstat(std::stoi(entry.path().filename().string()), &st) == 0 && st.st_dev == named.st_dev &&
          st.st_ino == named.st_ino)
        return true;
    }
    return false;
  }
  static int rename(const char* from, const char* to) {
    const InCall in_call;
    if (!in_call.played) return ::rename(from, to);
    const std::lock_guard state_lock(state_mutex());
    struct stat st {};
    std::string event = "rename " + name_of(to);
    if (::lstat(to, &st) == 0 && S_ISREG(st.st_mode)) event += " over " + std::to_string(st.st_size) + " bytes";
    state().events.push_back(event);
    if (state().open_target_busy && open_here(to)) {
      errno = EBUSY;
      return -1;
    }
    if (state().rename_error != 0) {
      if (!state().replacement.empty()) {
        // Made beside it first, so it cannot get the inode of what it replaces.
        const std::string other = std::string(to) + ".other";
        std::ofstream(other) << state().replacement;
        ::rename(other.c_str(), to);
      }
      errno = state().rename_error;
      return -1;
    }
    return ::rename(from, to);
  }
  static ssize_t write(int fd, const void* data, size_t size) {
    const InCall in_call;
    if (!in_call.played) return ::write(fd, data, size);
    {
      std::unique_lock lock(hang().mutex);
      if (hang().writes) {
        ++hang().writes_waiting;
        hang().changed.wait(lock, [] { return !hang().writes; });
        --hang().writes_waiting;
        hang().changed.notify_all();
        return ::write(fd, data, size);
      }
    }
    const std::lock_guard state_lock(state_mutex());
    const std::string path = path_of(fd);
    state().events.push_back("write " + name_of(path.c_str()));
    if (!state().link_target.empty()) {
      ::unlink(path.c_str());
      std::filesystem::create_symlink(state().link_target, path);
      state().link_target.clear();
    }
    const std::size_t allowed = std::min(size, state().room);
    if (allowed == 0) {
      errno = ENOSPC;
      return -1;
    }
    const ssize_t n = ::write(fd, data, allowed);
    if (n > 0 && state().room != static_cast<std::size_t>(-1)) state().room -= static_cast<std::size_t>(n);
    return n;
  }
  static int fsync(int fd) {
    const InCall in_call;
    if (!in_call.played) return ::fsync(fd);
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    {
      std::unique_lock lock(hang().mutex);
      if (hang().held && (folder ? hang().folders : hang().path.empty() || path_of(fd) == hang().path)) {
        ++hang().waiting;
        hang().changed.wait(lock, [] { return !hang().held; });
        --hang().waiting;
        hang().changed.notify_all();
        return 0;
      }
    }
    const std::lock_guard state_lock(state_mutex());
    if (!folder) {
      state().events.push_back("sync file");
      if (const int err = std::exchange(state().file_sync_error, 0); err != 0) {
        errno = err;
        return -1;
      }
      return ::fsync(fd);
    }
    state().events.push_back("sync folder");
    state().folders.push_back(folder_state(path_of(fd)));
    if (state().folder_sync_error != 0) {
      errno = state().folder_sync_error;
      return -1;
    }
    return ::fsync(fd);
  }
  static int fstat(int fd, struct stat* st) {
    const InCall in_call;
    if (!in_call.played) return ::fstat(fd, st);
    const std::lock_guard state_lock(state_mutex());
    if (state().stat_error != 0 && name_of(path_of(fd).c_str()) == state().stat_error_name) {
      errno = state().stat_error;
      return -1;
    }
    return ::fstat(fd, st);
  }
  static std::string random_name() {
    const InCall in_call;
    if (!in_call.played) return tirsano::saves::system_whole_file_calls().random_name();
    const std::lock_guard state_lock(state_mutex());
    if (state().names.empty()) return tirsano::saves::system_whole_file_calls().random_name();
    std::string name = state().names.front();
    state().names.pop_front();
    return name;
  }
};

}  // namespace saves_test
