#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tirsano::common {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string RegularFileOpen::describe(const std::string& path) const {
  if (not_regular) return path + ": not a regular file";
  if (symbolic_link) return path + ": a symbolic link, not followed";
  return std::system_error(error, std::generic_category(), path).what();
}

RegularFileOpen open_regular_file(const std::string& path, int flags, mode_t create_mode) {
  RegularFileOpen result;
  // A terminal named here must never become the process's controlling
  // terminal, whose hang-up and keys would then send the run signals.
  FileDescriptor fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, create_mode));
  if (!fd.valid()) {
    result.error = errno;
    // Opened for writing without blocking, a FIFO with no reader, a socket
    // or a device without its driver answer ENXIO.
    result.not_regular = result.error == ENXIO;
    // ELOOP also means too many links on the way to the folder: only a
    // link at the name itself is reported as one.
    struct stat st {};
    result.symbolic_link = result.error == ELOOP && (flags & O_NOFOLLOW) != 0 &&
                           ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return result;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    result.error = errno;
    return result;
  }
  if (S_ISDIR(st.st_mode)) {
    // What reading it would have said.
    result.error = EISDIR;
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.not_regular = true;
    return result;
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    result.error = errno;
    return result;
  }
  result.fd = std::move(fd);
  return result;
}

RegularFileOpen create_new_file(const std::string& path, mode_t create_mode, int flags) {
  return open_regular_file(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, create_mode);
}

bool names_file(const std::string& path, const struct stat& id) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == id.st_dev && named.st_ino == id.st_ino;
}

bool names_open_file(const std::string& path, int fd) {
  struct stat open {};
  return ::fstat(fd, &open) == 0 && names_file(path, open);
}

std::string name_through_descriptor(int fd) {
  const std::string name = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  struct stat open {}, named {};
  // Followed, the name must reach this very file: no /proc, no name.
  if (::fstat(fd, &open) != 0 || ::stat(name.c_str(), &named) != 0 || named.st_dev != open.st_dev ||
      named.st_ino != open.st_ino)
    return {};
  return name;
}

RegularFileOpen create_new_file_at_free_name(std::string& path, mode_t create_mode, int flags) {
  const std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
  const std::string stem = path.substr(0, dot);
  const std::string extension = path.substr(dot);
  RegularFileOpen created = create_new_file(path, create_mode, flags);
  for (int number = 1; !created && created.error == EEXIST && number < FREE_NAME_ATTEMPTS; ++number) {
    path = stem + "_" + std::to_string(number) + extension;
    created = create_new_file(path, create_mode, flags);
  }
  return created;
}

int read_to_end(int fd, std::string& out, bool& over_limit, std::size_t limit) {
  out.clear();
  over_limit = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      over_limit = true;
      return 0;
    }
  }
}

bool is_nonempty_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace tirsano::common
