// Signals become ordinary calls: one call on the watcher thread for each
// signal delivered, in the order they came.
#include "common/signal_watch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tirsano::common {
namespace {

using namespace std::chrono_literals;

struct Call {
  int signo;
  std::thread::id thread;
};

// Records the calls the watcher makes. Static in each test: the watcher
// keeps its calls after a test ends.
class Calls {
 public:
  std::function<void()> recorder(int signo) {
    return [this, signo] {
      std::lock_guard lock(mutex_);
      seen_.push_back({signo, std::this_thread::get_id()});
      cond_.notify_all();
    };
  }

  // The calls once there are `n` of them, or those made within 10 s.
  std::vector<Call> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cond_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Call> seen_;
};

std::vector<int> signals_of(const std::vector<Call>& calls) {
  std::vector<int> out;
  for (const auto& c : calls) out.push_back(c.signo);
  return out;
}

// raise() returns only once the handler has run, so each signal is
// delivered on its own, never merged with the next. The watcher makes its
// calls in order: once the last signal's call came, any extra call for an
// earlier one would have come before it.
TEST(SignalWatch, EachSignalBecomesOneCallOnTheWatcherThread) {
  static Calls calls;
  ASSERT_TRUE(watch_signal(SIGUSR1, calls.recorder(SIGUSR1)));
  ASSERT_TRUE(watch_signal(SIGUSR2, calls.recorder(SIGUSR2)));
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  const auto seen = calls.wait_for(3);
  EXPECT_EQ(signals_of(seen), (std::vector<int>{SIGUSR1, SIGUSR1, SIGUSR2}));
  for (const auto& c : seen) EXPECT_NE(c.thread, std::this_thread::get_id());
}

TEST(SignalWatch, ALaterWatchOfTheSameSignalReplacesItsCall) {
  static Calls replaced;
  static Calls calls;
  ASSERT_TRUE(watch_signal(SIGUSR1, replaced.recorder(SIGUSR1)));
  ASSERT_TRUE(watch_signal(SIGUSR1, calls.recorder(SIGUSR1)));
  ASSERT_TRUE(watch_signal(SIGUSR2, calls.recorder(SIGUSR2)));
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_EQ(signals_of(calls.wait_for(2)), (std::vector<int>{SIGUSR1, SIGUSR2}));
  EXPECT_TRUE(replaced.wait_for(0).empty());
}

}  // namespace
}  // namespace tirsano::common
