#include "platform/dispatch.h"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/signal_watch.h"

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

void add_signal_source(int signo, MainQueue& queue, Task handler) {
  common::watch_signal(signo, [&queue, handler = std::move(handler)] { queue.async(handler); });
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
