#pragma once
// A file the save writes appears under its name whole or not at all: it is
// written under a temporary name in the same folder, synced to storage and
// renamed into place; on any failure the temporary file is removed, so a
// full disk or a crash never leaves a short file under the real name. Once
// placed, the folder is synced too: the new name is then as durable as the
// file's data, so a save reported done survives a power cut.
#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tirsano::saves {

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
  // Syncs the file and renames it over the path. A rename refused with
  // EACCES or EPERM is tried again after each wait of `retry_delays` that
  // is not none. Throws std::system_error.
  void place(std::span<const std::optional<double>> retry_delays = {});
  // Syncs the file and puts it at `target` only when nothing there has that
  // name: false when something has (the file stays unplaced). Works on file
  // systems without rename-no-replace or hard links, where the file is
  // copied into a target created only when the name is free. Throws
  // std::system_error.
  bool place_if_free(const std::string& target);

 private:
  void finish();

  std::string path_;
  std::string temp_path_;
  mode_t mode_;
  int fd_ = -1;
  int error_ = 0;  // the first failure; the file is then never placed
  bool placed_ = false;
};

// Syncs the file at `from` to storage, renames it over `to` and syncs the
// folder: a file another program wrote (the live encoder's) then is as
// durable as one written here. 0, or the errno of the step that failed (the
// file then stays at `from`).
int rename_durably(const std::string& from, const std::string& to);

// Syncs the folder holding `path`, after a rename or link put a file there.
// A file system that cannot sync a folder is taken as it is; another failure
// is said on standard error ("[warn] ...").
void sync_folder_of(const std::string& path);

// Test seam: the calls that put a file in place and the temporary names, so
// a test can play a file system without some of them, fail a copy, watch the
// syncs and plant a file at a temporary name.
struct WholeFileCalls {
  int (*rename_no_replace)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  ssize_t (*write)(int fd, const void* data, size_t size);  // the fall-back copy's writes
  int (*fsync)(int fd);
  std::string (*random_name)();  // the random part of a temporary name
};
WholeFileCalls system_whole_file_calls();
// Not thread-safe: set before the code under test runs; system_whole_file_calls() restores.
void set_whole_file_calls_for_tests(const WholeFileCalls& calls);

}  // namespace tirsano::saves
