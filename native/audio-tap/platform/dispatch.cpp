#include "platform/dispatch.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tirsano::audio_tap::platform {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()), thread_([state = state_] { run(state); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->cond.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the worker keeps its state and ends after this task
  } else {
    thread_.join();
  }
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->cond.notify_one();
}

void SerialQueue::drain() {
  std::mutex done_mutex;
  std::condition_variable done_cond;
  bool done = false;
  async([&] {
    std::lock_guard lock(done_mutex);
    done = true;
    done_cond.notify_all();
  });
  std::unique_lock lock(done_mutex);
  done_cond.wait(lock, [&] { return done; });
}

void SerialQueue::run(std::shared_ptr<State> state) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(state->mutex);
      state->cond.wait(lock, [&] { return state->closing || !state->tasks.empty(); });
      if (state->tasks.empty()) return;
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    task();
  }
}

void MainQueue::async(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cond_.notify_one();
}

void MainQueue::run_forever() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      cond_.wait(lock, [&] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void MainQueue::run_pending() {
  std::deque<Task> now;
  {
    std::lock_guard lock(mutex_);
    now.swap(tasks_);
  }
  for (auto& task : now) task();
}

MainQueue& main_queue() {
  static auto* queue = new MainQueue();
  return *queue;
}

namespace {

// Signals reach a watcher thread through a pipe: the handler may only do
// async-signal-safe work.
int g_signal_pipe[2] = {-1, -1};

struct SignalRoute {
  MainQueue* queue;
  Task handler;
};

std::mutex& routes_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::map<int, SignalRoute>& routes() {
  static auto* r = new std::map<int, SignalRoute>();
  return *r;
}

extern "C" void on_signal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void watch_signals() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(routes_mutex());
    auto it = routes().find(byte);
    if (it != routes().end()) it->second.queue->async(it->second.handler);
  }
}

void ensure_signal_watcher() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread(watch_signals).detach();
  });
}

}  // namespace

void add_signal_source(int signo, MainQueue& queue, Task handler) {
  ensure_signal_watcher();
  {
    std::lock_guard lock(routes_mutex());
    routes()[signo] = SignalRoute{&queue, std::move(handler)};
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signo, &action, nullptr);
}

void add_process_exit_source(int pid, MainQueue& queue, Task handler) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ESRCH) {
    queue.async(std::move(handler));
    return;
  }
  std::thread([fd, pid, &queue, handler = std::move(handler)]() mutable {
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(fd);
    } else {
      // No process descriptors: the parent is gone once we are re-parented.
      while (::getppid() == pid) ::usleep(50 * 1000);
    }
    queue.async(std::move(handler));
  }).detach();
}

}  // namespace tirsano::audio_tap::platform
