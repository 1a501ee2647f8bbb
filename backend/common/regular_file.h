#pragma once
// Opening a file named from outside that must be a regular file. A plain
// open() of a FIFO without a writer blocks, and a device such as /dev/zero
// reads for ever; the path is therefore opened without blocking and the
// descriptor kept only when it names a regular file (symbolic links followed
// unless the caller adds O_NOFOLLOW).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>

namespace tirsano::common {

// An owned descriptor, closed when it goes out of scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this object then owns none.
  int release();

 private:
  int fd_ = -1;
};

struct RegularFileOpen {
  FileDescriptor fd;          // valid when the path is an open regular file
  int error = 0;              // errno of a failed open (EISDIR for a directory)
  bool not_regular = false;   // a FIFO, device or socket: refused, never read
  bool symbolic_link = false; // a link refused under O_NOFOLLOW (error ELOOP)

  explicit operator bool() const { return fd.valid(); }
  // Something other than a regular file has the name: what a file the
  // program names itself must step around rather than fail on.
  bool in_the_way() const { return not_regular || symbolic_link; }
  // "<path>: " and the system's text of `error`, "not a regular file" or
  // "a symbolic link, not followed".
  std::string describe(const std::string& path) const;
};

// open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, create_mode), then
// fstat; the descriptor of a regular file is returned in blocking mode.
RegularFileOpen open_regular_file(const std::string& path, int flags, mode_t create_mode = 0644);

// A file the program creates by name in a folder others can write: made
// new, never what already has the name (a file, a link, a FIFO: EEXIST).
// `flags` adds the access mode (O_WRONLY unless given).
RegularFileOpen create_new_file(const std::string& path, mode_t create_mode, int flags = O_WRONLY);

// Whether `path` names the very file `id` was taken of (same device and
// inode; a link at `path` is not followed): false once it was renamed,
// removed or replaced.
bool names_file(const std::string& path, const struct stat& id);
// The same for the file open on `fd`.
bool names_open_file(const std::string& path, int fd);

// A name by which another process opens the very file open on `fd` here,
// wherever it has been moved since, for as long as this process holds it
// open ("/proc/<pid>/fd/<fd>"); empty where the system has none.
std::string name_through_descriptor(int fd);

// Names a file made new at `path` tries before giving up (EEXIST).
inline constexpr int FREE_NAME_ATTEMPTS = 100;

// create_new_file() at `path`, or, when something already has that name (a
// file an earlier run left, a link), at the first free name of `path` with
// "_1", "_2", ... before its extension: what has a name is never touched.
// `path` is set to the name tried last.
RegularFileOpen create_new_file_at_free_name(std::string& path, mode_t create_mode, int flags = O_WRONLY);

// A regular file (not a link to one) with at least one byte in it: a file
// a program was to write holds something.
bool is_nonempty_regular_file(const std::string& path);

// Replaces `out` with what is left to read from `fd`, stopping once it holds
// more than `limit` bytes (a file that grows while it is read). Returns 0, or
// the errno of a failed read; `over_limit` tells whether reading stopped.
int read_to_end(int fd, std::string& out, bool& over_limit,
                std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace tirsano::common
