#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <stdexcept>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/child_process.h"
#include "common/env.h"
#include "common/output.h"
#include "common/threads.h"

using namespace tirsano::common;
using namespace std::chrono_literals;

namespace {
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}
}  // namespace

TEST(ChildProcess, PipesAndEnvironmentFromTheLayer) {
  ignore_sigpipe();
  env_set("TIRSANO_CHILD_PROBE", "layer-value");
  ChildOptions opts;
  opts.stdin_mode = ChildStream::Pipe;
  auto child = ChildProcess::spawn({"/bin/sh", "-c", "cat; printf '%s' \"$TIRSANO_CHILD_PROBE\" >&2; exit 3"}, opts);
  EXPECT_EQ(child->try_write_stdin("hello"), StdinWrite::taken);
  child->close_stdin();
  EXPECT_EQ(read_all(child->stdout_fd()), "hello");
  EXPECT_EQ(read_all(child->stderr_fd()), "layer-value");
  EXPECT_EQ(child->wait_for(5s).value_or(-100), 3);
  env_unset("TIRSANO_CHILD_PROBE");
}

TEST(ChildProcess, WritingAfterTheChildDiedFailsWithoutCrashing) {
  ignore_sigpipe();
  ChildOptions opts;
  opts.stdin_mode = ChildStream::Pipe;
  auto child = ChildProcess::spawn({"/bin/true"}, opts);
  ASSERT_TRUE(child->wait_for(5s).has_value());
  std::string big(1 << 20, 'x');
  EXPECT_EQ(child->try_write_stdin(big), StdinWrite::closed);
}

TEST(ChildProcess, StopTerminatesThenKills) {
  auto polite = ChildProcess::spawn({"/bin/sleep", "30"});
  EXPECT_EQ(polite->stop(2s), -SIGTERM);
  auto stubborn = ChildProcess::spawn({"/bin/sh", "-c", "trap '' TERM; echo ready; sleep 30"});
  char c;
  ASSERT_EQ(::read(stubborn->stdout_fd(), &c, 1), 1);  // the trap is set
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stubborn->stop(300ms), -SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The engine's end of a non-blocking stdin never waits: a child that never
// reads fills the pipe, and the write that finds it full says so at once,
// while the child's own end still blocks (cat would fail at once on an
// empty non-blocking pipe).
TEST(ChildProcess, ANonBlockingStdinNeverWaitsOnTheChild) {
  ignore_sigpipe();
  ChildOptions opts;
  opts.stdin_mode = ChildStream::Pipe;
  opts.stdin_nonblocking = true;
  opts.stdin_pipe_bytes = 256 * 1024;
  auto stalled = ChildProcess::spawn({"/bin/sh", "-c", "exec sleep 30"}, opts);
  const std::string chunk(4000, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::size_t taken = 0;
  StdinWrite last = StdinWrite::taken;
  while (last == StdinWrite::taken && taken < (8u << 20)) {
    last = stalled->try_write_stdin(chunk);
    if (last == StdinWrite::taken) taken += chunk.size();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(last == StdinWrite::full || last == StdinWrite::partial);
  // The pipe was made as large as asked.
  EXPECT_GE(taken, 200u * 1024);
  EXPECT_LE(taken, 256u * 1024);
  stalled->close_stdin();
  EXPECT_EQ(stalled->try_write_stdin(chunk), StdinWrite::closed);
  EXPECT_EQ(stalled->stop(2s), -SIGTERM);

  auto reader = ChildProcess::spawn({"/bin/sh", "-c", "sleep 0.2; exec cat"}, opts);
  EXPECT_EQ(reader->try_write_stdin("hello"), StdinWrite::taken);
  reader->close_stdin();
  EXPECT_EQ(read_all(reader->stdout_fd()), "hello");
  EXPECT_EQ(reader->wait_for(5s).value_or(-100), 0);

  auto gone = ChildProcess::spawn({"/bin/true"}, opts);
  ASSERT_TRUE(gone->wait_for(5s).has_value());
  EXPECT_EQ(gone->try_write_stdin(chunk), StdinWrite::closed);
}

// A write into a full pipe says how much it took; a wait for room ends as
// soon as the child reads, or after its time when it never does.
TEST(ChildProcess, AFullStdinSaysWhatItTookAndWhenItHasRoom) {
  ignore_sigpipe();
  ChildOptions opts;
  opts.stdin_mode = ChildStream::Pipe;
  opts.stdout_mode = ChildStream::Null;
  opts.stdin_nonblocking = true;
  opts.stdin_pipe_bytes = 64 * 1024;
  struct Case {
    const char* script;
    std::chrono::milliseconds at_most;
    std::chrono::milliseconds least, most;  // how long the wait takes
  };
  const Case cases[] = {{"exec sleep 30", 200ms, 200ms, 2000ms}, {"sleep 0.2; exec cat", 20000ms, 200ms, 5000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Before the child's own count starts: it reads no sooner than this.
    const auto start = std::chrono::steady_clock::now();
    auto child = ChildProcess::spawn({"/bin/sh", "-c", c.script}, opts);
    const std::string big(256 * 1024, 'x');
    std::size_t written = 1;
    EXPECT_EQ(child->try_write_stdin(big, &written), StdinWrite::partial);
    EXPECT_EQ(written, 64u * 1024);
    EXPECT_EQ(child->try_write_stdin(big, &written), StdinWrite::full);
    EXPECT_EQ(written, 0u);
    child->wait_stdin_room(c.at_most);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, c.most);
    (void)child->stop(2s);
  }
}

// A wait on a child ends at its deadline, or at once when its cancel is set
// from another thread; a child that exits ends it with its status.
TEST(ChildProcess, AWaitEndsByItsDeadlineOrItsCancel) {
  auto child = ChildProcess::spawn({"/bin/sleep", "30"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child->wait_until(start + 200ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  Event cancel;
  auto canceller = start_background_thread("canceller", [&] {
    std::this_thread::sleep_for(100ms);
    cancel.set();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(child->wait_until(start + 30s, &cancel), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(canceller->join_for(5s));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(child->wait_until(start + 30s, &cancel), std::nullopt);  // already set: at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  child->kill();
  EXPECT_EQ(child->wait_until(std::chrono::steady_clock::now() + 5s, nullptr), -SIGKILL);
}

// Waits until `pid` has ended, leaving it to be reaped: the state a child is
// in when it ends between a wait's last look and the kill that follows.
bool ended_unseen(int pid) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The kill after a wait reports how the child ended: one that ended by
// itself before the kill came keeps its own status (a finished encoder is
// never taken for a killed one), and none means the kill ended it.
TEST(ChildProcess, TheKillAfterAWaitKeepsAnEndThatCameFirst) {
  struct Case {
    const char* name;
    const char* script;
    bool ends_first;                // it ends before the kill, unseen
    std::optional<int> reported;
  };
  const Case cases[] = {
      {"exits 0", "exit 0", true, 0},
      {"exits 3", "exit 3", true, 3},
      {"ends by its own signal", "kill -TERM $$", true, -SIGTERM},
      {"still running", "exec sleep 30", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn({"/bin/sh", "-c", c.script});
    if (c.ends_first) {
      ASSERT_TRUE(ended_unseen(child->pid()));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child->kill_and_reap(), c.reported);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Reaped either way; the status kept is the one the system gave.
    EXPECT_EQ(child->poll(), c.ends_first ? c.reported : std::optional<int>(-SIGKILL));
  }
  // wait_or_kill ends in the same step once its wait is over.
  auto running = ChildProcess::spawn({"/bin/sleep", "30"});
  EXPECT_EQ(running->wait_or_kill(std::chrono::steady_clock::now() + 100ms), std::nullopt);
  EXPECT_EQ(running->poll(), -SIGKILL);
  auto quick = ChildProcess::spawn({"/bin/sh", "-c", "exit 4"});
  EXPECT_EQ(quick->wait_or_kill(std::chrono::steady_clock::now() + 10s), 4);
}

TEST(ChildProcess, MissingProgramThrows) {
  EXPECT_THROW(ChildProcess::spawn({"/nonexistent/program"}), std::system_error);
}

// Only a program named by its absolute path is started: a bare or relative
// name would be looked up along PATH or in the working directory.
TEST(ChildProcess, ANameThatIsNotAnAbsolutePathIsNeverStarted) {
  for (const std::string name : {"sh", "./sh", "bin/sh", ""}) {
    try {
      ChildProcess::spawn({name, "-c", "exit 0"});
      ADD_FAILURE() << "started: " << name;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOENT) << name;
      EXPECT_NE(std::string(e.what()).find("cannot start " + name + " (not found)"), std::string::npos) << e.what();
    }
  }
}

// A spawn that cannot arrange to close the other descriptors starts
// nothing: the child would get what it was not given. Below a descriptor
// limit of 3, descriptor 3 cannot be named, so the closing is refused.
TEST(ChildProcess, NothingStartsWhenTheOtherDescriptorsCannotBeClosed) {
  ChildOptions opts;
  opts.stdout_mode = ChildStream::Null;
  opts.stderr_mode = ChildStream::Null;
  struct Refusal {
    int code = 0;
    std::string what;
  };
  // Only the spawn and its refusal run under the low limit.
  auto refusal_of = [&](const std::string& program) -> std::optional<Refusal> {
    try {
      (void)ChildProcess::spawn({program, "-c", "exit 0"}, opts);
    } catch (const std::system_error& e) {
      return Refusal{e.code().value(), e.what()};
    }
    return std::nullopt;
  };
  // The same refusal first under the usual limit: a sanitizer's first look
  // at a type it checks takes descriptors of its own.
  const auto missing = refusal_of("/nonexistent/program");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, ENOENT);

  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
  rlimit low = previous;
  low.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto asked = std::chrono::steady_clock::now();
  const auto refused = refusal_of("/bin/sh");
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &previous), 0);
  ASSERT_TRUE(refused) << "started";
  // Nothing ran, so nothing is waited for.
  EXPECT_LT(took, 500ms);
  EXPECT_EQ(refused->code, EBADF);
  EXPECT_NE(refused->what.find("cannot start /bin/sh"), std::string::npos) << refused->what;
}

// A child gets its three standard descriptors and nothing else of ours, even
// a descriptor opened without close-on-exec (as a library may), and starts
// with no signal blocked or ignored, whatever this thread blocked and this
// process ignores.
TEST(ChildProcess, AChildGetsOnlyItsStandardDescriptorsAndADefaultSignalState) {
  const int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(stray, 3);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {}, previous_xfsz {}, previous_hup {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous_xfsz);
  ::sigaction(SIGHUP, &ignore, &previous_hup);

  ChildOptions opts;
  opts.stdin_mode = ChildStream::Pipe;
  std::unique_ptr<ChildProcess> child;
  try {
    // The shell, once started (its loader's files closed), says so and
    // waits on its input while its descriptors are looked at from here;
    // then it becomes grep, which shows the blocked and ignored signal sets
    // it started with (the shell's own, read while it forks, may be all
    // blocked for a moment).
    child = ChildProcess::spawn(
        {"/bin/sh", "-c", "echo ready; read x; exec grep -E '^Sig(Blk|Ign):' /proc/self/status"}, opts);
  } catch (...) {
  }
  ::close(stray);
  ::sigaction(SIGXFSZ, &previous_xfsz, nullptr);
  ::sigaction(SIGHUP, &previous_hup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ASSERT_TRUE(child);
  std::string ready;
  for (char c; ready.find('\n') == std::string::npos && ::read(child->stdout_fd(), &c, 1) == 1;) ready += c;
  EXPECT_EQ(ready, "ready\n");
  std::set<std::string> open_fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd"))
    open_fds.insert(entry.path().filename().string());
  EXPECT_EQ(open_fds, (std::set<std::string>{"0", "1", "2"}));
  child->close_stdin();
  const std::string out = read_all(child->stdout_fd());
  EXPECT_EQ(child->wait_for(5s).value_or(-100), 0);
  // The C library ignores its own two real-time signals (32 and 33) in a
  // child it starts; of the others none is blocked or ignored.
  unsigned long long blocked_set = ~0ull, ignored_set = ~0ull;
  ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked_set, &ignored_set), 2) << out;
  EXPECT_EQ(blocked_set, 0u);
  EXPECT_EQ(ignored_set & ~(3ull << 31), 0u) << out;
}

TEST(Threads, EventWaitAndBackgroundFailureStaysInItsThread) {
  Event ev;
  EXPECT_FALSE(ev.wait(10ms));
  auto t = start_background_thread("setter", [&] { ev.set(); });
  EXPECT_TRUE(ev.wait(5s));
  EXPECT_TRUE(t->join_for(5s));

  auto failing = start_background_thread("failing", [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(failing->join_for(5s));

  Event stop;
  auto waiter = start_background_thread("waiter", [&] { EXPECT_TRUE(sliced_wait(stop, 30s, 10ms)); });
  EXPECT_FALSE(waiter->join_for(50ms));
  stop.set();
  EXPECT_TRUE(waiter->join_for(5s));
}

TEST(Threads, EventSubscribersRunOnEverySetWhileSubscribed) {
  Event ev;
  int calls = 0;
  {
    auto subscription = ev.subscribe([&] { ++calls; });
    ev.set();
    ev.set();
    EXPECT_EQ(calls, 2);
    Event::Subscription moved = std::move(subscription);
    ev.set();
    EXPECT_EQ(calls, 3);
  }
  ev.set();
  EXPECT_EQ(calls, 3);
}

TEST(Threads, EndingASubscriptionWaitsForItsCallUnderWay) {
  Event ev;
  std::atomic<bool> entered{false}, release{false}, finished{false};
  auto subscription = std::make_unique<Event::Subscription>(ev.subscribe([&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  }));
  auto setter = start_background_thread("setter", [&] { ev.set(); });
  while (!entered) std::this_thread::sleep_for(1ms);
  auto ender = start_background_thread("ender", [&] { subscription.reset(); });
  EXPECT_FALSE(ender->join_for(100ms));
  release = true;
  EXPECT_TRUE(ender->join_for(5s));
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(setter->join_for(5s));
}
