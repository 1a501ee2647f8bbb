// The device thread: calls run in order, a caller leaves a stuck call behind
// at its deadline or its cancel, and what queued behind the stuck call is
// bounded too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/device_call_queue.h"
#include "audio/device_waits.h"
#include "unit/support/output_capture.h"

using namespace tirsano::audio;
using tirsano::common::Event;
using Clock = std::chrono::steady_clock;
using Outcome = DeviceCallQueue::Outcome;

namespace {

Clock::time_point in_ms(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }
const Clock::time_point kFarAway = Clock::now() + std::chrono::hours(1);

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sets `event` shortly, from another thread.
std::thread set_soon(Event& event) {
  return std::thread([&event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.set();
  });
}

// A call that does not return until released, as one into a frozen server.
struct StuckCall {
  std::shared_ptr<Event> release = std::make_shared<Event>();
  std::shared_ptr<Event> began = std::make_shared<Event>();
  std::function<void()> body() {
    return [release = release, began = began] {
      began->set();
      release->wait();
    };
  }
  ~StuckCall() { release->set(); }
};

TEST(DeviceCallQueue, RunsCallsInOrderAndHandsBackTheirFailure) {
  DeviceCallQueue queue;
  auto order = std::make_shared<std::vector<int>>();
  queue.post([order] { order->push_back(1); });
  EXPECT_EQ(queue.run([order] { order->push_back(2); }, kFarAway, nullptr, true), Outcome::done);
  EXPECT_EQ(*order, (std::vector<int>{1, 2}));
  try {
    queue.run([] { throw std::runtime_error("Device unavailable"); }, kFarAway, nullptr, true);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Device unavailable");
  }
}

struct LeftCase {
  const char* name;
  bool cancel;        // the wait ends by a cancel set meanwhile, else by its deadline
  bool skip_if_left;  // the call queued behind the stuck one
  bool runs_later;    // once the stuck call returns
};

// Shown by its name where a test names its case.
void PrintTo(const LeftCase& c, std::ostream* os) { *os << c.name; }

class LeftBehind : public ::testing::TestWithParam<LeftCase> {};

TEST_P(LeftBehind, AWaitBehindAStuckCallEndsAndTheCallRunsOnlyIfItMust) {
  const LeftCase& c = GetParam();
  DeviceCallQueue queue;
  StuckCall stuck;
  EXPECT_EQ(queue.run(stuck.body(), in_ms(50), nullptr, false), Outcome::timed_out);
  ASSERT_TRUE(stuck.began->wait(std::chrono::seconds(10)));

  Event cancel;
  std::thread canceller;
  if (c.cancel) canceller = set_soon(cancel);
  auto ran = std::make_shared<Event>();
  const auto started = Clock::now();
  const Outcome outcome =
      queue.run([ran] { ran->set(); }, c.cancel ? kFarAway : in_ms(100), &cancel, c.skip_if_left);
  if (canceller.joinable()) canceller.join();
  EXPECT_EQ(outcome, c.cancel ? Outcome::cancelled : Outcome::timed_out);
  EXPECT_LT(seconds_since(started), 5.0);

  stuck.release->set();
  // A later call runs after the left ones, so once it is done they are too.
  EXPECT_EQ(queue.run([] {}, kFarAway, nullptr, true), Outcome::done);
  EXPECT_EQ(ran->is_set(), c.runs_later);
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftBehind,
                         ::testing::Values(LeftCase{"deadline_skippable", false, true, false},
                                           LeftCase{"deadline_must_run", false, false, true},
                                           LeftCase{"cancel_skippable", true, true, false},
                                           LeftCase{"cancel_must_run", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceCallQueue, ASkippableCallIsNotQueuedOnceCancelled) {
  DeviceCallQueue queue;
  Event cancel;
  cancel.set();
  auto ran = std::make_shared<Event>();
  EXPECT_EQ(queue.run([ran] { ran->set(); }, kFarAway, &cancel, true), Outcome::cancelled);
  EXPECT_EQ(queue.run([] {}, kFarAway, nullptr, true), Outcome::done);
  EXPECT_FALSE(ran->is_set());
}

class SessionWaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    later_stop_ = std::make_shared<Event>();
    set_device_wait_settings({nullptr, later_stop_, 0.3});
  }
  void TearDown() override { set_device_wait_settings({}); }
  std::shared_ptr<Event> later_stop_;
};

// Each stopping call waits its own bound from when it is asked (a close
// after a slow join too), within the stop's bound, and a later stop ends
// the wait. What ended it is told once as it happened; after a call is left
// the session waits for no other.
TEST_F(SessionWaitsTest, EachStoppingCallWaitsItsOwnBoundWithinTheStops) {
  const struct {
    const char* name;
    double asked_after_s;                    // after a first stopping call (a slow join between)
    double call_s;                           // how long the call takes (< 0: it never returns)
    std::optional<double> later_stop_at_s;   // from when it is asked (0: already there)
    std::optional<double> stop_bound_s;      // the stop's, from when it is asked (< 0: past)
    bool done;
    std::vector<std::string> told;
    double min_s, max_s;                     // how long the caller waits
  } cases[] = {
      {"asked after a slow join", 0.7, 0.15, std::nullopt, std::nullopt, true, {}, 0.1, 0.45},
      {"its own bound runs out", 0.0, -1, std::nullopt, std::nullopt, false,
       {"[audio] the sound server did not answer within 0.3 s: the device is left behind"}, 0.25, 3.0},
      {"the stop's bound comes first", 0.0, -1, std::nullopt, 0.12, false,
       {"[audio] the wait for the device to stop was cut short by the stop's bound"}, 0.08, 0.28},
      {"no time left of the stop's bound", 0.0, 0.5, std::nullopt, -0.1, false,
       {"[audio] the wait for the device to stop was cut short by the stop's bound"}, 0.0, 0.3},
      {"a later stop already there", 0.0, 0.5, 0.0, std::nullopt, false,
       {"[audio] the wait for the device to stop was cut short by a later stop"}, 0.0, 0.3},
      {"a later stop while it waits", 0.0, -1, 0.1, std::nullopt, false,
       {"[audio] the wait for the device to stop was cut short by a later stop"}, 0.05, 0.28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto later_stop = std::make_shared<Event>();
    set_device_wait_settings({nullptr, later_stop, 0.3});
    DeviceCallQueue queue;
    SessionWaits waits(queue);
    StuckCall stuck;
    tirsano::testing::StderrCapture err;
    EXPECT_TRUE(waits.stop_call([] {}));
    std::this_thread::sleep_for(std::chrono::duration<double>(c.asked_after_s));
    std::function<void()> call = stuck.body();
    if (c.call_s >= 0) call = [s = c.call_s] { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    if (c.later_stop_at_s == 0.0) later_stop->set();
    std::thread stopper;
    if (c.later_stop_at_s > 0.0) {
      stopper = std::thread([&, at = *c.later_stop_at_s] {
        std::this_thread::sleep_for(std::chrono::duration<double>(at));
        later_stop->set();
      });
    }
    const auto asked = Clock::now();
    if (c.stop_bound_s) {
      bound_device_stops(asked + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(*c.stop_bound_s)));
    }
    EXPECT_EQ(waits.stop_call(call), c.done);
    const double waited = seconds_since(asked);
    if (stopper.joinable()) stopper.join();
    EXPECT_GE(waited, c.min_s);
    EXPECT_LT(waited, c.max_s);
    if (!c.done) {
      // Left: the session's later calls wait no more, and are not told again.
      const auto next = Clock::now();
      EXPECT_FALSE(waits.stop_call([] {}));
      if (c.call_s < 0) {
        EXPECT_THROW(waits.start_call([] {}), DeviceWaitTimeout);
      }
      EXPECT_LT(seconds_since(next), 0.2);
    }
    EXPECT_EQ(err.lines(), c.told);
  }
}

// A stop ends a starting call's wait (the run ends without a device
// failure); a later stop ends a stopping call's.
class StopEndsWait : public SessionWaitsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopEndsWait, AtOnce) {
  const bool stopping = GetParam();
  auto stop = std::make_shared<Event>();
  set_device_wait_settings(stopping ? DeviceWaitSettings{nullptr, stop, 3600} : DeviceWaitSettings{stop, nullptr, 3600});
  DeviceCallQueue queue;
  SessionWaits waits(queue);
  StuckCall stuck;
  queue.post(stuck.body());
  std::thread stopper = set_soon(*stop);
  const auto started = Clock::now();
  if (stopping) {
    EXPECT_FALSE(waits.stop_call([] {}));
  } else {
    try {
      waits.start_call([] {});
      ADD_FAILURE() << "not cancelled";
    } catch (const DeviceWaitCancelled& e) {
      EXPECT_STREQ(e.what(), "stopped while waiting for the sound server");
    }
  }
  stopper.join();
  EXPECT_LT(seconds_since(started), 5.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopEndsWait, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "stopping" : "starting"); });

}  // namespace
