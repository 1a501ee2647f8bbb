#pragma once
// A file the save writes appears under its name whole or not at all: it is
// written under a temporary name in the same folder, synced to storage and
// renamed into place; on any failure the temporary file is removed, so a
// full disk or a crash never leaves a short file under the real name.
#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tirsano::saves {

class WholeFile {
 public:
  // Creates the temporary file for `path` (permission bits `mode` less the
  // umask); `temp_suffix` ends its name (a program that picks its output
  // format by the name's ending writes it). Throws std::system_error.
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
  // Syncs the file and renames it to `target` only when nothing there has
  // that name: false when something has (the file stays unplaced). Throws
  // std::system_error.
  bool place_if_free(const std::string& target);

 private:
  void finish();

  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  int error_ = 0;  // the first failure; the file is then never placed
  bool placed_ = false;
};

}  // namespace tirsano::saves
