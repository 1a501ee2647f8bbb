#pragma once
// A child process with pipes. The object owns the process and its pipe ends:
// its end terminates, kills and reaps whatever is still running.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/threads.h"

namespace tirsano::common {

enum class ChildStream { Null, Pipe, Inherit };

struct ChildOptions {
  ChildStream stdin_mode = ChildStream::Null;
  ChildStream stdout_mode = ChildStream::Pipe;
  ChildStream stderr_mode = ChildStream::Pipe;
  // Empty: the environment layer's current contents.
  std::optional<std::vector<std::string>> env;
  // With a stdin pipe: the engine's end never blocks (see try_write_stdin);
  // the child's end stays blocking.
  bool stdin_nonblocking = false;
  // With a stdin pipe: its capacity, as far as the system allows (0: the
  // system's default).
  std::size_t stdin_pipe_bytes = 0;
};

enum class StdinWrite {
  taken,    // every byte
  full,     // none: the pipe had no room
  partial,  // some, not all: the pipe filled up
  closed,   // none: the child closed its end, or ours is closed
};

// An exit status as poll() gives it, worded to follow the program's name:
// "exited with status 3", "ended by signal 9"; `early` for an end that came
// before the program was done ("exited early with status 3").
std::string describe_exit_status(int status, bool early = false);

class ChildProcess {
 public:
  // argv[0] is the program's absolute path; the child gets its three
  // standard descriptors and nothing else open, no signal blocked and every
  // signal's action the default. Throws std::system_error when the program
  // cannot be started (ENOENT for a path that is not absolute).
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                             const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // One write of `data`, which never waits for a stdin made non-blocking.
  // Safe against a close_stdin() on another thread; never SIGPIPE.
  // `written`, when given, gets the bytes taken.
  StdinWrite try_write_stdin(std::string_view data, std::size_t* written = nullptr);
  // Waits up to `at_most` until a non-blocking stdin has room (or is gone,
  // or closed: the next write says which). A write or close on another
  // thread waits meanwhile, so keep `at_most` short.
  void wait_stdin_room(std::chrono::milliseconds at_most);
  void close_stdin();
  void close_stdout();
  void close_stderr();

  void terminate();  // SIGTERM
  void kill();       // SIGKILL
  // The exit status once the child has ended (a signal gives -signo).
  std::optional<int> poll();
  std::optional<int> wait_for(std::chrono::duration<double> timeout);
  // Also ends, at once, when `cancel` is set.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline, const Event* cancel = nullptr);
  int wait();
  // wait_until, then kill_and_reap(): the child's own status when it ended
  // (also between the last look and the kill), none when the kill ended it.
  std::optional<int> wait_or_kill(std::chrono::steady_clock::time_point deadline, const Event* cancel = nullptr);
  // Kills the child unless it has ended, and reaps it: its own status when
  // it ended before the kill took (it may have gone unseen since the last
  // look), none when the kill ended it or the system cannot end it at once
  // (stuck in a device).
  std::optional<int> kill_and_reap();
  // Terminate, wait up to `grace`, kill, reap.
  int stop(std::chrono::duration<double> grace);

 private:
  ChildProcess() = default;
  std::optional<int> reap(bool block);
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::mutex mutex_;
  // The stdin descriptor, apart from mutex_, which a blocking reap holds.
  std::mutex stdin_mutex_;
  std::optional<int> status_;
};

}  // namespace tirsano::common
