// The device thread: calls run in order, a caller leaves a stuck call behind
// at its deadline or its cancel, and what queued behind the stuck call is
// bounded too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/device_call_queue.h"
#include "audio/device_waits.h"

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

TEST_F(SessionWaitsTest, StoppingCallsShareOneBoundAndTheSessionWaitsNoMoreOnceItLeftOne) {
  DeviceCallQueue queue;
  SessionWaits waits(queue);
  StuckCall stuck;
  const auto started = Clock::now();
  waits.post_stop(stuck.body());  // the stop's bound starts here
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(waits.stop_call([] {}));  // waits what is left of 0.3 s
  EXPECT_FALSE(waits.stop_call([] {}));  // and then no more
  EXPECT_THROW(waits.start_call([] {}), DeviceWaitTimeout);
  const double waited = seconds_since(started);
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(waited, 5.0);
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
