#include "common/child_process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/deadline.h"
#include "common/env.h"
#include "common/output.h"

namespace tirsano::common {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

// A step of the spawn's plan that failed: nothing may start, since the
// child would not get what it is given (or would get what it is not).
void check_plan(int rc, const std::string& program) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program);
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const ChildOptions& options) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  // Never a search of PATH, whose empty or relative entries would run
  // whatever lies in the working directory: the caller finds the program.
  if (argv[0].empty() || argv[0][0] != '/')
    throw std::system_error(ENOENT, std::generic_category(), "cannot start " + argv[0] + " (not found)");
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in, out, err})
      for (int k = 0; k < 2; ++k)
        if (p[k] >= 0) ::close(p[k]);
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  try {
    auto plan = [&](ChildStream mode, int target, int fds[2], bool child_reads) {
      if (mode == ChildStream::Pipe) {
        make_pipe(fds);
        check_plan(posix_spawn_file_actions_adddup2(&actions, child_reads ? fds[0] : fds[1], target), argv[0]);
      } else if (mode == ChildStream::Null) {
        check_plan(posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                    child_reads ? O_RDONLY : O_WRONLY, 0),
                   argv[0]);
      }
    };
    plan(options.stdin_mode, 0, in, true);
    if (in[1] >= 0) {
      // A larger pipe is a wish: the system may refuse it (its size limit).
      if (options.stdin_pipe_bytes > 0) (void)::fcntl(in[1], F_SETPIPE_SZ, static_cast<int>(options.stdin_pipe_bytes));
      // Only our end: the flag belongs to the open file, and the child's end
      // is another one.
      if (options.stdin_nonblocking && ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "fcntl");
    }
    plan(options.stdout_mode, 1, out, false);
    plan(options.stderr_mode, 2, err, false);
    // The child gets only the descriptors handed over above: a library's
    // own (the sound server's memfd) may lack close-on-exec.
    check_plan(posix_spawn_file_actions_addclosefrom_np(&actions, 3), argv[0]);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    cleanup();
    throw;
  }

  std::vector<std::string> env_strings = options.env ? *options.env : env_block();
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = -1;
  posix_spawnattr_t attr;
  int rc = posix_spawnattr_init(&attr);
  if (rc == 0) {
    // Nothing blocked and every action the default, whatever this process
    // ignores (SIGPIPE, SIGXFSZ) or inherited blocked: a child stops on the
    // signal that is meant to stop it.
    sigset_t signals;
    sigemptyset(&signals);
    rc = posix_spawnattr_setsigmask(&attr, &signals);
    sigfillset(&signals);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &signals);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    cleanup();
    throw std::system_error(rc, std::generic_category(), "cannot start " + args[0]);
  }
  // Made only for a started child: one that never ran has nothing to end,
  // and its end would wait for it all the same.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  if (in[0] >= 0) ::close(in[0]);
  if (out[1] >= 0) ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  child->stdin_fd_ = in[1];
  child->stdout_fd_ = out[0];
  child->stderr_fd_ = err[0];
  return child;
}

ChildProcess::~ChildProcess() {
  close_stdin();
  if (!reap(false)) {
    (void)stop(std::chrono::milliseconds(200));
  }
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

StdinWrite ChildProcess::try_write_stdin(std::string_view data, std::size_t* written) {
  if (written) *written = 0;
  // Held through the write, which never waits: a close on another thread
  // cannot hand the number to another file mid-write.
  std::lock_guard lock(stdin_mutex_);
  if (stdin_fd_ < 0) return StdinWrite::closed;
  if (data.empty()) return StdinWrite::taken;
  ssize_t n;
  do {
    n = ::write(stdin_fd_, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN ? StdinWrite::full : StdinWrite::closed;
  if (written) *written = static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n) == data.size() ? StdinWrite::taken : StdinWrite::partial;
}

void ChildProcess::wait_stdin_room(std::chrono::milliseconds at_most) {
  // Held through the poll, as through a write: the number stays this pipe's.
  std::lock_guard lock(stdin_mutex_);
  if (stdin_fd_ < 0) return;
  pollfd pfd{stdin_fd_, POLLOUT, 0};
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(at_most.count(), 0, INT_MAX);
  (void)::poll(&pfd, 1, static_cast<int>(ms));
}

void ChildProcess::close_stdin() {
  std::lock_guard lock(stdin_mutex_);
  close_fd(stdin_fd_);
}

void ChildProcess::close_stdout() {
  std::lock_guard lock(mutex_);
  close_fd(stdout_fd_);
}

void ChildProcess::close_stderr() {
  std::lock_guard lock(mutex_);
  close_fd(stderr_fd_);
}

void ChildProcess::terminate() {
  std::lock_guard lock(mutex_);
  if (!status_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

std::optional<int> ChildProcess::reap(bool block) {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode_status(raw);
  } else if (r < 0) {
    status_ = -1;  // not our child any more: nothing left to reap
  }
  return status_;
}

std::optional<int> ChildProcess::poll() { return reap(false); }

std::optional<int> ChildProcess::wait_for(std::chrono::duration<double> timeout) {
  return wait_until(deadline_after(timeout));
}

std::optional<int> ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline, const Event* cancel) {
  constexpr auto step = std::chrono::milliseconds(5);
  while (true) {
    if (auto s = reap(false)) return s;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (cancel && cancel->is_set())) return std::nullopt;
    const auto pause = std::min<std::chrono::steady_clock::duration>(step, deadline - now);
    // The cancel's own wait, so that setting it ends this one at once.
    if (cancel) {
      if (cancel->wait(pause)) return reap(false);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

int ChildProcess::wait() { return *reap(true); }

std::optional<int> ChildProcess::kill_and_reap() {
  // A killed child is gone almost at once; this only bounds a wait on one
  // the system cannot end.
  constexpr auto KILLED_REAP_LIMIT = std::chrono::seconds(1);
  kill();
  const std::optional<int> status = wait_for(KILLED_REAP_LIMIT);
  // A child that ended by itself keeps its status: the kill found it gone.
  if (status == -SIGKILL) return std::nullopt;
  return status;
}

std::optional<int> ChildProcess::wait_or_kill(std::chrono::steady_clock::time_point deadline, const Event* cancel) {
  if (auto s = wait_until(deadline, cancel)) return s;
  return kill_and_reap();
}

int ChildProcess::stop(std::chrono::duration<double> grace) {
  if (auto s = reap(false)) return *s;
  terminate();
  if (auto s = wait_for(grace)) return *s;
  return kill_and_reap().value_or(-SIGKILL);
}

std::string describe_exit_status(int status, bool early) {
  const std::string when = early ? "early " : "";
  // A negative status is the signal that ended it (the system's OOM
  // killer, say).
  if (status < 0) return "ended " + when + "by signal " + std::to_string(-status);
  return "exited " + when + "with status " + std::to_string(status);
}

}  // namespace tirsano::common
