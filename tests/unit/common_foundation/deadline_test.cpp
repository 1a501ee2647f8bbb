#include "common/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "common/child_process.h"
#include "common/threads.h"

namespace tirsano::common {
namespace {

using namespace std::chrono_literals;
using Clock = SteadyClock;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInt64MaxAsDouble = static_cast<double>(std::numeric_limits<std::int64_t>::max());
const Clock::time_point kNow{1000s};
const Clock::time_point kEnd = Clock::time_point::max();

struct DeadlineCase {
  const char* name;
  double seconds;
  Clock::time_point expected;
};

TEST(Deadline, SecondsOfAnySizeBecomeADeadlineThatNeverWrapsToThePast) {
  const std::vector<DeadlineCase> cases = {
      {"zero", 0.0, kNow},
      {"a quarter second", 0.25, kNow + 250ms},
      {"just inside the clock", 9e9, kNow + std::chrono::seconds(9'000'000'000LL)},
      {"past the clock's nanoseconds", 1e10, kEnd},
      {"INT64_MAX as a double", kInt64MaxAsDouble, kEnd},
      {"largest double", std::numeric_limits<double>::max(), kEnd},
      {"infinity", kInf, kEnd},
      {"NaN", kNaN, kNow},
      {"negative", -5.0, kNow},
      {"minus infinity", -kInf, kNow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deadline_after(c.seconds, kNow), c.expected) << c.name;
    const auto span = c.expected == kEnd ? Clock::duration::max() : c.expected - kNow;
    EXPECT_EQ(saturating_duration(c.seconds), span) << c.name;
  }
  // Near the clock's end, a small span stops at the end too.
  EXPECT_EQ(deadline_after(1.0, kEnd - 500ms), kEnd);
}

// Each wait given `seconds` on a thread of its own: none may end before
// what it waits for happens.
struct HugeWait {
  const char* name;
  double seconds;
};
const std::vector<HugeWait> kHugeWaits = {
    {"1e10 s", 1e10}, {"INT64_MAX s", kInt64MaxAsDouble}, {"infinity", kInf}};

TEST(Deadline, AHugeTimeOutWaitsUntilTheEventIsSet) {
  for (const auto& w : kHugeWaits) {
    const std::chrono::duration<double> timeout(w.seconds);
    Event ev;
    Event stop;
    std::atomic<int> event_wait{-1}, sliced{-1};
    auto waiter = start_background_thread("event-wait", [&] { event_wait = ev.wait(timeout); });
    auto slicer = start_background_thread("sliced-wait", [&] { sliced = sliced_wait(stop, timeout, 10ms); });
    auto joiner = start_background_thread("join-for", [&] { (void)waiter->join_for(timeout); });

    EXPECT_FALSE(waiter->join_for(300ms)) << w.name;
    EXPECT_FALSE(slicer->is_done()) << w.name;
    EXPECT_FALSE(joiner->is_done()) << w.name;
    ev.set();
    stop.set();
    ASSERT_TRUE(waiter->join_for(5s)) << w.name;
    ASSERT_TRUE(slicer->join_for(5s)) << w.name;
    ASSERT_TRUE(joiner->join_for(5s)) << w.name;
    EXPECT_EQ(event_wait.load(), 1) << w.name;
    EXPECT_EQ(sliced.load(), 1) << w.name;
  }
}

TEST(Deadline, AHugeTimeOutWaitsForTheChildToEnd) {
  for (const auto& w : kHugeWaits) {
    auto child = ChildProcess::spawn({"/bin/sh", "-c", "sleep 0.3; exit 4"});
    const auto started = Clock::now();
    EXPECT_EQ(child->wait_for(std::chrono::duration<double>(w.seconds)), std::optional<int>(4)) << w.name;
    EXPECT_GE(Clock::now() - started, 250ms) << w.name;
  }
}

}  // namespace
}  // namespace tirsano::common
