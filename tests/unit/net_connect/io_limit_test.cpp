#include "net/io_limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tirsano::net;

namespace {

using Clock = IoLimit::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(IoLimit, WithinAStopIsTheLesserOfItsTimeOutAndTheStopsDeadline) {
  const Clock::time_point now = Clock::now();
  const std::optional<Clock::time_point> none;
  const struct {
    const char* name;
    double timeout_s;
    std::optional<Clock::time_point> stop;
    Clock::time_point at;
    bool by_stop;
  } cases[] = {
      {"no stop", 30, none, now + seconds(30), false},
      {"its own time-out first", 12, now + seconds(19), now + seconds(12), false},
      {"the stop's deadline first", 90, now + seconds(19), now + seconds(19), true},
      {"the stop's deadline passed", 30, now - seconds(1), now - seconds(1), true},
      {"both the same", 19, now + seconds(19), now + seconds(19), false},
      {"not a positive number", -3, none, now + milliseconds(1), false},
      {"not a number", std::nan(""), none, now + milliseconds(1), false},
      // Too large for the clock: far away, and the stop still ends it.
      {"huge, with a stop", 1e300, now + seconds(19), now + seconds(19), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IoLimit d = IoLimit::within(c.timeout_s, StopBound{c.stop, nullptr}, now);
    EXPECT_EQ(d.deadline, c.at);
    EXPECT_EQ(d.set_by_stop, c.by_stop);
  }
}

TEST(IoLimit, WithinAStopATimeOutTooLargeForTheClockIsFarAway) {
  const Clock::time_point now = Clock::now();
  for (const double huge : {1e10, 9.3e18, 1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(huge);
    const IoLimit d = IoLimit::within(huge, StopBound{}, now);
    EXPECT_GT(d.deadline, now + std::chrono::hours(24 * 365 * 10));
    EXPECT_FALSE(d.set_by_stop);
  }
}

TEST(StopBound, CancelledOnlyOnceItsEventIsSet) {
  EXPECT_FALSE(StopBound{}.cancelled());
  auto cancel = std::make_shared<tirsano::common::Event>();
  StopBound bound{std::nullopt, cancel};
  EXPECT_FALSE(bound.cancelled());
  cancel->set();
  EXPECT_TRUE(bound.cancelled());
}

// What a step leaves of the stop's bound for the steps after it: the same
// cancel, a deadline that much sooner, and no deadline without a stop.
TEST(StopBound, EarlierByMovesOnlyTheDeadline) {
  const Clock::time_point at = Clock::now() + seconds(19);
  auto cancel = std::make_shared<tirsano::common::Event>();
  const StopBound sooner = StopBound{at, cancel}.earlier_by(3);
  EXPECT_EQ(sooner.deadline, at - seconds(3));
  EXPECT_EQ(sooner.cancel, cancel);
  EXPECT_EQ(StopBound{}.earlier_by(3).deadline, std::nullopt);
  const IoLimit limit = IoLimit::within(30, sooner, Clock::now());
  EXPECT_EQ(limit.deadline, at - seconds(3));
  EXPECT_TRUE(limit.set_by_stop);
}

// Every step after a stop tells why its wait ended the same way: a later
// stop before anything else, then whose time ran out.
TEST(StopWait, AWaitIsOverForOneReasonSortedTheSameWay) {
  const Clock::time_point now = Clock::now();
  const struct {
    const char* name;
    double timeout_s;
    std::optional<Clock::duration> stop_in;  // none: no stop
    bool later_stop;
    Clock::duration looked_at;  // after now
    std::optional<WaitEnd> end;
    WaitEnd ended_early;  // a wait that gave up at `now`
  } cases[] = {
      {"time left", 30, seconds(19), false, seconds(1), std::nullopt, WaitEnd::stop_bound},
      {"time left, its own first", 12, seconds(19), false, seconds(1), std::nullopt, WaitEnd::own_timeout},
      {"a later stop with time left", 30, seconds(19), true, seconds(1), WaitEnd::later_stop, WaitEnd::later_stop},
      {"a later stop after the time ran out", 30, seconds(19), true, seconds(25), WaitEnd::later_stop,
       WaitEnd::later_stop},
      {"the stop's bound ran out", 30, seconds(19), false, seconds(19), WaitEnd::stop_bound, WaitEnd::stop_bound},
      {"its own time-out ran out", 12, seconds(19), false, seconds(12), WaitEnd::own_timeout, WaitEnd::own_timeout},
      {"its own time-out, no stop", 12, std::nullopt, false, seconds(13), WaitEnd::own_timeout,
       WaitEnd::own_timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancel = std::make_shared<tirsano::common::Event>();
    if (c.later_stop) cancel->set();
    StopBound stop{std::nullopt, cancel};
    if (c.stop_in) stop.deadline = now + *c.stop_in;
    const StopWait wait = StopWait::within(c.timeout_s, stop, now);
    EXPECT_EQ(wait.end(now + c.looked_at), c.end);
    // A wait that gave up a moment early is over for the time-out it had.
    EXPECT_EQ(wait.ended(now), c.ended_early);
  }
  // Each cut has its own words; the step words its own time-out itself.
  EXPECT_STREQ(cut_short_text(WaitEnd::later_stop), "cut short by a stop during the save");
  EXPECT_STREQ(cut_short_text(WaitEnd::stop_bound), "cut short by the stop: no time left before exit");
  EXPECT_EQ(cut_short_text(WaitEnd::own_timeout), nullptr);
}

}  // namespace
