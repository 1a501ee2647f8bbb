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

namespace tirsano::common {

enum class ChildStream { Null, Pipe, Inherit };

struct ChildOptions {
  ChildStream stdin_mode = ChildStream::Null;
  ChildStream stdout_mode = ChildStream::Pipe;
  ChildStream stderr_mode = ChildStream::Pipe;
  // Empty: the environment layer's current contents.
  std::optional<std::vector<std::string>> env;
};

class ChildProcess {
 public:
  // Throws std::system_error when the program cannot be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                             const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // False once the child is gone or the pipe is closed (never SIGPIPE).
  bool write_stdin(std::string_view data);
  void close_stdin();
  void close_stdout();
  void close_stderr();

  void terminate();  // SIGTERM
  void kill();       // SIGKILL
  // The exit status once the child has ended (a signal gives -signo).
  std::optional<int> poll();
  std::optional<int> wait_for(std::chrono::duration<double> timeout);
  int wait();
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
  std::optional<int> status_;
};

}  // namespace tirsano::common
