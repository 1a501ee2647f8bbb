#pragma once
// What the fuzz targets share: the input as text, lines and flags, an
// in-memory file holding it, a private folder, quiet standard output, and a
// check that makes libFuzzer keep the input that broke it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/output.h"

namespace tirsano::fuzz {

// Reads flag bytes off the front of the input; the rest is the payload.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : text_(reinterpret_cast<const char*>(data), size) {}
  // The next byte, 0 once the input is used up.
  std::uint8_t byte() {
    if (text_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(text_.front());
    text_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return text_; }

 private:
  std::string_view text_;
};

inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// An anonymous in-memory file holding `bytes`, read from its start; -1 when
// it cannot be made. The caller closes it.
inline int memory_file(std::string_view bytes) {
  const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!common::write_all_fd(fd, bytes) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A folder of this process's own, made once, under TMPDIR when set, else on
// a memory file system when there is one (the saves-list writer syncs every
// file), and removed when the process exits.
inline const std::string& private_dir() {
  struct Folder {
    std::string path;
    Folder() {
      const char* tmpdir = ::getenv("TMPDIR");
      const std::filesystem::path parent = (tmpdir && *tmpdir) || ::access("/dev/shm", W_OK) != 0
                                               ? std::filesystem::temp_directory_path()
                                               : std::filesystem::path("/dev/shm");
      path = (parent / "tirsano-fuzz-XXXXXX").string();
      if (!::mkdtemp(path.data())) ::abort();
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

// Standard-output lines of the code under test go nowhere; run the targets
// with -close_fd_mask=2 to silence its diagnostics on standard error too.
inline void discard_stdout() {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  common::set_stdout_fd_for_tests(null_fd);
}

// A property the code must keep: when it does not, the input is a finding.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace tirsano::fuzz
