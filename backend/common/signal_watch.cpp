#include "common/signal_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "common/threads.h"

namespace tirsano::common {
namespace {

std::atomic<int> g_pipe_write{-1};

extern "C" void write_signal_number(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  // Non-blocking: when the pipe is full the watcher has plenty to do anyway.
  (void)!::write(g_pipe_write.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

struct Watcher {
  std::mutex mutex;
  std::map<int, std::function<void()>> calls;
  int read_fd = -1;
};

// Never destroyed: the watcher thread uses it until the process ends.
Watcher& watcher() {
  static auto* w = new Watcher();
  return *w;
}

void watch_loop(Watcher& w) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(w.read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void()> call;
    {
      std::lock_guard lock(w.mutex);
      auto it = w.calls.find(byte);
      if (it != w.calls.end()) call = it->second;
    }
    // Outside the lock, so a call may watch another signal.
    if (call) call();
  }
}

bool start_watcher() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  Watcher& w = watcher();
  w.read_fd = fds[0];
  g_pipe_write.store(fds[1]);
  start_background_thread("signal-watcher", [&w] { watch_loop(w); });
  return true;
}

}  // namespace

bool watch_signal(int signo, std::function<void()> on_signal) {
  static const bool started = start_watcher();
  if (!started) return false;
  {
    Watcher& w = watcher();
    std::lock_guard lock(w.mutex);
    w.calls[signo] = std::move(on_signal);
  }
  struct sigaction action {};
  action.sa_handler = write_signal_number;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(signo, &action, nullptr) == 0;
}

}  // namespace tirsano::common
