#pragma once
// Queues and event sources in the manner of the platform's dispatch library:
// a serial queue with its own thread, the main queue that the main thread
// serves for good, and sources that turn signals and the parent's exit into
// work on a queue.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <thread>

namespace tirsano::audio_tap::platform {

using Task = std::function<void()>;

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Task task);
  // Returns once every task queued before the call has run. Never call it
  // from the queue's own thread.
  void drain();
  const std::string& label() const { return label_; }

 private:
  // Shared with the worker, which may outlive the queue object when the
  // queue's last owner lets go of it from inside one of its own tasks.
  struct State {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<Task> tasks;
    bool closing = false;
  };
  static void run(std::shared_ptr<State> state);
  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

class MainQueue {
 public:
  void async(Task task);
  // Serves the queue on the calling thread; never returns (the process ends
  // from inside a task).
  [[noreturn]] void run_forever();
  // Runs what is queued now; for tests, which cannot give their thread away.
  void run_pending();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Task> tasks_;
};

MainQueue& main_queue();

// Delivers `signo` to `handler` on `queue` instead of its default action.
void add_signal_source(int signo, MainQueue& queue, Task handler);
// Runs `handler` on `queue` once the process `pid` has ended.
void add_process_exit_source(int pid, MainQueue& queue, Task handler);

}  // namespace tirsano::audio_tap::platform
