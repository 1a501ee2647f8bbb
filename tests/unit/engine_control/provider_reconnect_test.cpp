#include "engine/provider_reconnect.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/env.h"
#include "unit/support/elapsed.h"

namespace tirsano::engine {
namespace {

constexpr const char* kAttempts = "TIRSANO_PROVIDER_RECONNECT_MAX_ATTEMPTS";
constexpr const char* kSeconds = "TIRSANO_PROVIDER_RECONNECT_MAX_SECONDS";

class ReconnectBudget : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    common::env_unset(kAttempts);
    common::env_unset(kSeconds);
  }
};

TEST_F(ReconnectBudget, FifthFailureOfAnOutageIsExhausted) {
  auto state = _new_provider_reconnect_state();
  for (int i = 1; i <= 6; ++i) {
    auto status = _record_provider_reconnect_failure(state, 100.0 + i);
    EXPECT_EQ(status.attempts, i);
    EXPECT_DOUBLE_EQ(status.elapsed_s, i - 1.0);
    EXPECT_EQ(status.exhausted, i >= 5) << i;
  }
  EXPECT_EQ(state.attempts, 6);
  EXPECT_EQ(state.started_at, 101.0);
}

TEST_F(ReconnectBudget, TimeWindowIsAnchoredAtFirstFailure) {
  auto state = _new_provider_reconnect_state();
  auto first = _record_provider_reconnect_failure(state, 100.0);
  EXPECT_EQ(first.elapsed_s, 0.0);
  EXPECT_FALSE(first.exhausted);
  auto inside = _record_provider_reconnect_failure(state, 219.9);
  EXPECT_FALSE(inside.exhausted);
  auto second = _record_provider_reconnect_failure(state, 220.0);
  EXPECT_EQ(second.attempts, 3);
  EXPECT_DOUBLE_EQ(second.elapsed_s, 120.0);
  EXPECT_TRUE(second.exhausted);
  // A clock reading before the outage's start counts as no time.
  EXPECT_EQ(_record_provider_reconnect_failure(state, 50.0).elapsed_s, 0.0);
}

TEST_F(ReconnectBudget, ResetStartsANewOutage) {
  auto state = _new_provider_reconnect_state();
  _record_provider_reconnect_failure(state, 10.0);
  _record_provider_reconnect_failure(state, 20.0);
  _reset_provider_reconnect_state(state);
  EXPECT_EQ(state.attempts, 0);
  EXPECT_EQ(state.started_at, std::nullopt);
  auto status = _record_provider_reconnect_failure(state, 500.0);
  EXPECT_EQ(status.attempts, 1);
  EXPECT_EQ(status.elapsed_s, 0.0);
}

TEST_F(ReconnectBudget, NegativeStoredCountCountsFromOne) {
  ProviderReconnectState state{-3, std::nullopt};
  EXPECT_EQ(_record_provider_reconnect_failure(state, 1.0).attempts, 1);
}

TEST_F(ReconnectBudget, DefaultsToTheMonotonicClock) {
  auto state = _new_provider_reconnect_state();
  const double before = monotonic_seconds();
  _record_provider_reconnect_failure(state);
  ASSERT_TRUE(state.started_at.has_value());
  EXPECT_GE(*state.started_at, before);
  EXPECT_LE(*state.started_at, monotonic_seconds());
}

TEST_F(ReconnectBudget, LimitsAreReadAtEveryFailureAndRaisedToBounds) {
  struct Case {
    const char* attempts;
    const char* seconds;
    double second_failure_at;
    bool first_exhausted;
    bool second_exhausted;
  };
  const Case cases[] = {
      {"0", nullptr, 1.0, true, true},
      {"-3", nullptr, 1.0, true, true},
      {"1", nullptr, 1.0, true, true},
      {"2", nullptr, 1.0, false, true},
      {"abc", nullptr, 1.0, false, false},
      {"", nullptr, 1.0, false, false},
      // 3 s counts as the 10 s floor.
      {nullptr, "3", 9.9, false, false},
      {nullptr, "3", 10.0, false, true},
      {nullptr, "30", 29.0, false, false},
      {nullptr, "30", 30.0, false, true},
  };
  for (const auto& c : cases) {
    clear();
    if (c.attempts) common::env_set(kAttempts, c.attempts);
    if (c.seconds) common::env_set(kSeconds, c.seconds);
    auto state = _new_provider_reconnect_state();
    EXPECT_EQ(_record_provider_reconnect_failure(state, 0.0).exhausted, c.first_exhausted)
        << (c.attempts ? c.attempts : "-") << "/" << (c.seconds ? c.seconds : "-");
    EXPECT_EQ(_record_provider_reconnect_failure(state, c.second_failure_at).exhausted, c.second_exhausted)
        << (c.attempts ? c.attempts : "-") << "/" << (c.seconds ? c.seconds : "-");
  }
  // A change takes effect at the next failure of the same outage.
  clear();
  auto state = _new_provider_reconnect_state();
  EXPECT_FALSE(_record_provider_reconnect_failure(state, 0.0).exhausted);
  common::env_set(kAttempts, "2");
  EXPECT_TRUE(_record_provider_reconnect_failure(state, 1.0).exhausted);
}

using tirsano::testing::seconds_since;

TEST(WaitBeforeReconnect, FullDelayWithoutStopOrPause) {
  common::Event stop;
  LiveControlState control("computer");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(_wait_before_provider_reconnect(0.35, stop, control));
  EXPECT_GE(seconds_since(t0), 0.35);
  EXPECT_LT(seconds_since(t0), 1.0);
}

TEST(WaitBeforeReconnect, NonPositiveDelayReturnsAtOnce) {
  common::Event stop;
  LiveControlState control("computer");
  control.live_pause_requested = true;
  auto t0 = std::chrono::steady_clock::now();
  // A pending pause request does not matter when there is nothing to wait.
  EXPECT_TRUE(_wait_before_provider_reconnect(-2.0, stop, control));
  EXPECT_TRUE(_wait_before_provider_reconnect(0.0, stop, control));
  stop.set();
  EXPECT_FALSE(_wait_before_provider_reconnect(0.0, stop, control));
  EXPECT_LT(seconds_since(t0), 1.0);
}

// Timed from the moment the trigger fired, not from the call: on a loaded
// machine the trigger's own sleep may run long.
TEST(WaitBeforeReconnect, EndsEarlyOnStopOrLivePause) {
  using clock = std::chrono::steady_clock;
  for (bool by_stop : {true, false}) {
    common::Event stop;
    LiveControlState control("microphone");
    std::atomic<clock::rep> fired_at{0};
    std::thread trigger([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      fired_at = clock::now().time_since_epoch().count();
      if (by_stop) {
        stop.set();
      } else {
        control.live_pause_requested = true;
      }
    });
    EXPECT_FALSE(_wait_before_provider_reconnect(5.0, stop, control));
    const auto ended = clock::now();
    trigger.join();
    const clock::time_point fired{clock::duration(fired_at.load())};
    EXPECT_GE(ended, fired) << by_stop;
    // A stop wakes the wait; a pause request is seen at the next 0.1 s slice.
    EXPECT_LT(std::chrono::duration<double>(ended - fired).count(), (by_stop ? 0.0 : 0.1) + 0.25) << by_stop;
  }
}

TEST(ProviderErrorCode, Table) {
  using json = common::ordered_json;
  struct Case {
    json raw;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {json(401), 401},
      {json(402u), 402},
      {json(-1), -1},
      {json("401"), 401},
      {json("  401\t"), 401},
      {json("+402"), 402},
      {json("-1"), -1},
      {json("401.0"), std::nullopt},
      {json(""), std::nullopt},
      {json("abc"), std::nullopt},
      {json("0x191"), std::nullopt},
      {json("4 01"), std::nullopt},
      {json("99999999999999999999"), std::nullopt},
      {json(401.0), std::nullopt},
      {json(true), std::nullopt},
      {json(false), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array({401}), std::nullopt},
      {json::object({{"code", 401}}), std::nullopt},
      {json(18446744073709551615u), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_provider_error_code(c.raw), c.expected) << c.raw.dump();
}

}  // namespace
}  // namespace tirsano::engine
