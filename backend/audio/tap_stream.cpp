#include "audio/tap_stream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

#include "audio/audio_errors.h"
#include "audio/tap_helper_location.h"
#include "common/output.h"
#include "common/text.h"

namespace tirsano::audio {

namespace {

constexpr std::size_t kTailLines = 20;
constexpr std::size_t kMaxLineBytes = 64 * 1024;

[[noreturn]] void throw_errno(int err) { throw AudioOsError(std::strerror(err)); }

void signal_fd(int fd) {
  if (fd < 0) return;
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

// The helper's standard-error pipe belongs to the forwarding thread, which
// closes it itself; `close` only wakes it, so the thread never reads a
// descriptor that was closed (and perhaps reused) under it.
struct TapStream::StderrChannel {
  int fd = -1;
  int wake_fd = -1;
  std::mutex mutex;
  std::deque<std::string> tail;

  ~StderrChannel() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void add_line(std::string_view raw) {
    std::string line = common::trim_right(common::utf8_sanitize(raw));
    {
      std::lock_guard lock(mutex);
      tail.push_back(line);
      if (tail.size() > kTailLines) tail.pop_front();
    }
    common::write_stderr_line(line);
  }

  std::optional<std::string> newest() {
    std::lock_guard lock(mutex);
    if (tail.empty()) return std::nullopt;
    return tail.back();
  }

  void forward() {
    std::string pending;
    char buf[4096];
    bool woken = false;
    std::size_t after_wake = 0;  // bounds the last drain: a writer may never stop
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, woken ? 0 : -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) woken = true;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (woken) break;  // closed by the stream: what is not here yet is dropped
        continue;
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!pending.empty()) add_line(pending);
        break;
      }
      if (woken && (after_wake += static_cast<std::size_t>(n)) > kMaxLineBytes) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0, nl;
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        add_line(std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      if (pending.size() > kMaxLineBytes) {
        add_line(pending);
        pending.clear();
      }
    }
    ::close(fd);
    fd = -1;
  }
};

TapStream::TapStream(double rate, int channels, int frames_per_buffer)
    : _bytes_per_frame(channels * 2), _stderr(std::make_shared<StderrChannel>()) {
  // The helper would refuse it too, but a frame of no bytes cannot be counted.
  if (channels < 1) throw AudioValueError("Invalid number of channels");
  std::string path = resolve_audio_tap_path();
  double whole = std::trunc(rate);
  std::vector<std::string> argv = {path, "capture", "--rate", std::to_string(static_cast<long long>(whole)),
                                   "--channels", std::to_string(channels)};
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int stderr_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0 || stderr_wake < 0) {
    int err = errno;
    if (wake >= 0) ::close(wake);
    if (stderr_wake >= 0) ::close(stderr_wake);
    throw_errno(err);
  }
  wake_fd_ = wake;
  _stderr->wake_fd = stderr_wake;
  partial_.reserve(static_cast<std::size_t>(_bytes_per_frame));
  try {
    common::ChildOptions options;
    options.stdin_mode = common::ChildStream::Null;
    _proc = common::ChildProcess::spawn(argv, options);
  } catch (const std::system_error& e) {
    ::close(wake_fd_);
    throw AudioOsError(e.what());
  }
  _fd = _proc->stdout_fd();
  _stderr->fd = ::fcntl(_proc->stderr_fd(), F_DUPFD_CLOEXEC, 0);
  _proc->close_stderr();
  auto channel = _stderr;
  if (channel->fd >= 0) {
    _stderr_thread = common::start_background_thread("audio-tap-stderr", [channel] { channel->forward(); });
  }
}

TapStream::~TapStream() {
  try {
    close();
  } catch (...) {
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool TapStream::helper_ended() { return _proc->poll().has_value(); }

std::string TapStream::read(std::size_t num_frames, bool exception_on_overflow) {
  std::string out(num_frames * static_cast<std::size_t>(_bytes_per_frame), '\0');
  read_into(out.data(), num_frames, exception_on_overflow);
  return out;
}

void TapStream::read_into(char* out, std::size_t num_frames, bool exception_on_overflow) {
  long waiting = 0;
  (void)read_into_until(out, num_frames, 0, std::chrono::steady_clock::time_point::max(), waiting,
                        exception_on_overflow);
}

// Each wait is one poll on the pipe and the stop, and each read takes no
// more than the chunk still lacks, straight into the caller's buffer. A
// reader that gives up at `until` gets whole frames: the bytes of a frame
// begun are kept for its next call.
std::size_t TapStream::read_into_until(char* out, std::size_t num_frames, std::size_t have,
                                       std::chrono::steady_clock::time_point until, long& waiting, bool) {
  const auto frame_bytes = static_cast<std::size_t>(_bytes_per_frame);
  const std::size_t need = num_frames * frame_bytes;
  std::size_t got = have * frame_bytes;
  if (!partial_.empty()) {
    std::memcpy(out + got, partial_.data(), partial_.size());
    got += partial_.size();
  }
  partial_.clear();
  const bool forever = until == std::chrono::steady_clock::time_point::max();
  while (got < need) {
    if (_stopped.load()) throw AudioOsError("Stream is stopped");
    ssize_t n;
    {
      std::lock_guard lock(io_mutex_);
      if (_fd < 0) throw_errno(EBADF);
      pollfd fds[2] = {{_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int timeout_ms = -1;
      if (!forever) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
      }
      int ready;
      while ((ready = ::poll(fds, 2, timeout_ms)) < 0) {
        if (errno != EINTR) throw_errno(errno);
      }
      if (_stopped.load()) throw AudioOsError("Stream is stopped");
      if (ready == 0) {
        // Gave up: a frame begun waits for the next call.
        const std::size_t whole = got / frame_bytes;
        partial_.assign(out + whole * frame_bytes, got % frame_bytes);
        int pending = 0;
        if (::ioctl(_fd, FIONREAD, &pending) != 0 || pending < 0) pending = 0;
        waiting = static_cast<long>((static_cast<std::size_t>(pending) + partial_.size()) / frame_bytes);
        return whole;
      }
      do {
        n = ::read(_fd, out + got, need - got);
      } while (n < 0 && errno == EINTR);
      if (n < 0) throw_errno(errno);
    }
    if (n == 0) {
      if (_stopped.load()) throw AudioOsError("Stream is stopped");
      throw AudioOsError(_exit_error());
    }
    got += static_cast<std::size_t>(n);
  }
  int pending = 0;
  {
    std::lock_guard lock(io_mutex_);
    if (_fd < 0 || ::ioctl(_fd, FIONREAD, &pending) != 0 || pending < 0) pending = 0;
  }
  waiting = static_cast<long>(static_cast<std::size_t>(pending) / frame_bytes);
  return num_frames;
}

long TapStream::get_read_available() {
  if (!_stopped.load() && helper_ended()) throw AudioOsError(_exit_error());
  int pending = 0;
  {
    std::lock_guard lock(io_mutex_);
    if (_fd < 0 || ::ioctl(_fd, FIONREAD, &pending) != 0 || pending < 0) pending = 0;
  }
  return static_cast<long>(static_cast<std::size_t>(pending) / _bytes_per_frame);
}

bool TapStream::is_active() { return !_stopped.load() && !helper_ended(); }

bool TapStream::is_stopped() { return !is_active(); }

void TapStream::start_stream() {
  if (_stopped.load() || helper_ended()) throw AudioOsError("Stream is stopped");
}

void TapStream::stop_stream() {
  _stopped.store(true);
  signal_fd(wake_fd_);
  if (!helper_ended()) _proc->terminate();
}

void TapStream::close() {
  if (closed_) return;
  stop_stream();
  if (!_proc->wait_for(std::chrono::seconds(2))) {
    _proc->kill();
    if (!_proc->wait_for(std::chrono::seconds(2)))
      throw AudioOsError("tirsano-audio-tap did not end within 2 seconds of SIGKILL");
  }
  {
    std::lock_guard lock(io_mutex_);
    _proc->close_stdout();
    _fd = -1;
  }
  signal_fd(_stderr->wake_fd);
  closed_ = true;
}

std::string TapStream::_exit_error() {
  std::optional<int> status = _proc->wait_for(std::chrono::seconds(2));
  if (_stderr_thread) (void)_stderr_thread->join_for(std::chrono::seconds(1));
  if (status && *status == _EXIT_PERMISSION_DENIED) return PERMISSION_DENIED_MESSAGE;
  std::string detail;
  if (auto line = _stderr->newest()) {
    detail = *line;
  } else {
    detail = "exit code " + (status ? std::to_string(*status) : std::string("None"));
  }
  return "Computer audio capture stopped: " + detail;
}

}  // namespace tirsano::audio
