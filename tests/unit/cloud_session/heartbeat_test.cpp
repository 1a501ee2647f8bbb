#include "cloud/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "common/env.h"
#include "unit/cloud_session/cloud_test_support.h"
#include "unit/cloud_support/loopback_http_server.h"
#include "unit/support/dripping_peer.h"

namespace tirsano::cloud {
namespace {

using namespace tirsano::testing;
using common::ordered_json;
using Lines = std::vector<std::string>;

const char* const kSettings[] = {"TIRSANO_HEARTBEAT_INTERVAL_S", "TIRSANO_HEARTBEAT_TIMEOUT_S",
                                 "TIRSANO_HEARTBEAT_RETRY_DELAY_S", "TIRSANO_HEARTBEAT_MAX_FAILURES"};

// Answers in order; the last one repeats.
class ScriptedCloud {
 public:
  explicit ScriptedCloud(std::deque<std::string> answers)
      : answers_(std::move(answers)),
        server_(AF_INET6, [this](const std::string&) {
          std::lock_guard lock(mutex_);
          std::string a = answers_.front();
          if (answers_.size() > 1) answers_.pop_front();
          return a;
        }) {}
  std::string url() const { return "http://[::1]:" + std::to_string(server_.port()); }
  // The heartbeat token of each request, in order.
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      EXPECT_EQ(r.rfind("POST /heartbeat HTTP/1.1\r\n", 0), 0u);
      out.push_back(ordered_json::parse(r.substr(r.find("\r\n\r\n") + 4))["heartbeat_token"]);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> answers_;
  LoopbackHttpServer server_;
};

std::string rotated(const std::string& token) {
  return http_answer(200, "OK", "{\"next_heartbeat_token\": \"" + token + "\", \"other\": 1}");
}

struct LoopRun {
  std::shared_ptr<CloseState> close_state = std::make_shared<CloseState>();
  std::atomic<int> closes{0};
  Lines err;
  std::vector<std::string> out;
};

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::env_set("TIRSANO_HEARTBEAT_INTERVAL_S", "1");
    common::env_set("TIRSANO_HEARTBEAT_RETRY_DELAY_S", "1");
    common::env_set("TIRSANO_HEARTBEAT_MAX_FAILURES", "3");
  }
  void TearDown() override {
    for (auto name : kSettings) common::env_unset(name);
  }

  // Runs the loop on its own thread until it ends (bounded), or until
  // `stop_after` when given.
  void run(LoopRun& r, const std::string& url, const std::string& token, bool with_state = true,
           double stop_after = -1, double bound = 15) {
    StdoutCapture out;
    ::testing::internal::CaptureStderr();
    common::Event stop;
    auto state = with_state ? r.close_state : nullptr;
    auto thread = common::start_background_thread("heartbeat", [&, state] {
      heartbeat_loop(url, token, [&r] { ++r.closes; }, stop, state);
    });
    if (stop_after >= 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(stop_after));
      stop.set();
    }
    EXPECT_TRUE(thread->join_for(std::chrono::duration<double>(bound)));
    r.err = stderr_lines(::testing::internal::GetCapturedStderr());
    r.out = out.lines();
  }
};

TEST_F(HeartbeatTest, SettingsAreReadWithTheirBounds) {
  struct Case {
    const char* name;
    const char* value;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"TIRSANO_HEARTBEAT_INTERVAL_S", "0", 1},     {"TIRSANO_HEARTBEAT_INTERVAL_S", "-7", 1},
      {"TIRSANO_HEARTBEAT_INTERVAL_S", "abc", 60},  {"TIRSANO_HEARTBEAT_INTERVAL_S", "1.5", 60},
      {"TIRSANO_HEARTBEAT_INTERVAL_S", "", 60},     {"TIRSANO_HEARTBEAT_INTERVAL_S", " 90 ", 90},
      {"TIRSANO_HEARTBEAT_TIMEOUT_S", "2", 5},      {"TIRSANO_HEARTBEAT_TIMEOUT_S", "30", 30},
      {"TIRSANO_HEARTBEAT_RETRY_DELAY_S", "0", 1},  {"TIRSANO_HEARTBEAT_MAX_FAILURES", "0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    for (auto name : kSettings) common::env_unset(name);
    common::env_set(c.name, c.value);
    HeartbeatSettings s = HeartbeatSettings::from_env();
    std::int64_t got = std::string(c.name).find("INTERVAL") != std::string::npos ? s.interval_s
                       : std::string(c.name).find("TIMEOUT") != std::string::npos ? s.timeout_s
                       : std::string(c.name).find("RETRY") != std::string::npos   ? s.retry_delay_s
                                                                                 : s.max_failures;
    EXPECT_EQ(got, c.expected);
  }
  for (auto name : kSettings) common::env_unset(name);
  HeartbeatSettings d = HeartbeatSettings::from_env();
  EXPECT_EQ(d.interval_s, 60);
  EXPECT_EQ(d.timeout_s, 20);
  EXPECT_EQ(d.retry_delay_s, 15);
  EXPECT_EQ(d.max_failures, 5);
}

TEST_F(HeartbeatTest, RotatesRetriesTheSameTokenAndEndsOn401) {
  ScriptedCloud cloud({rotated("secret-t2"), http_answer(502, "Bad Gateway", ""), rotated("secret-t3"),
                       http_answer(401, "Unauthorized", "")});
  LoopRun r;
  // Failures counted before a 401 do not matter: it ends the loop at once.
  run(r, cloud.url(), "secret-t1");
  EXPECT_EQ(cloud.tokens(), (std::vector<std::string>{"secret-t1", "secret-t2", "secret-t2", "secret-t3"}));
  EXPECT_EQ(r.err, (Lines{"[heartbeat] failed (1/3): HTTP 502",
                          "[heartbeat] token rejected (401); reconnecting for fresh credentials"}));
  EXPECT_TRUE(r.close_state->reconnect);
  EXPECT_FALSE(r.close_state->fatal);
  EXPECT_EQ(r.closes, 1);
  EXPECT_TRUE(r.out.empty());
}

TEST_F(HeartbeatTest, FailuresInARowAskForAFreshSession) {
  common::env_set("TIRSANO_HEARTBEAT_MAX_FAILURES", "3");
  ScriptedCloud cloud({http_answer(200, "OK", "{}"), http_answer(200, "OK", ""),
                       http_answer(200, "OK", R"({"next_heartbeat_token": ""})")});
  LoopRun r;
  run(r, cloud.url(), "secret-t1");
  EXPECT_EQ(cloud.tokens(), (std::vector<std::string>{"secret-t1", "secret-t1", "secret-t1"}));
  EXPECT_EQ(r.err, (Lines{"[heartbeat] failed (1/3): Heartbeat response omitted the rotated token",
                          "[heartbeat] failed (2/3): Heartbeat response omitted the rotated token",
                          "[heartbeat] failed (3/3): Heartbeat response omitted the rotated token"}));
  EXPECT_TRUE(r.close_state->reconnect);
  EXPECT_FALSE(r.close_state->fatal);
  EXPECT_EQ(r.closes, 1);
}

TEST_F(HeartbeatTest, UnreachableCloudCountsAsFailures) {
  common::env_set("TIRSANO_HEARTBEAT_MAX_FAILURES", "1");
  LoopRun r;
  run(r, "http://127.0.0.1:" + std::to_string(closed_port(AF_INET)), "secret-t1");
  EXPECT_EQ(r.err, (Lines{"[heartbeat] failed (1/1): [Errno 111] Connection refused"}));
  EXPECT_TRUE(r.close_state->reconnect);
  EXPECT_EQ(r.closes, 1);
}

TEST_F(HeartbeatTest, ForbiddenEndsTheRunWithAnEvent) {
  struct Case {
    const char* name;
    std::string body;
    const char* event;
  };
  const Case cases[] = {
      {"blocked", R"({"detail": "AccountBlocked"})",
       R"({"error": "AccountBlocked", "message": "Your account is temporarily unavailable. Please contact support if you think this is a mistake."})"},
      {"blocked inside an object", R"({"detail": {"reason": "AccountBlocked"}})",
       R"({"error": "AccountBlocked", "message": "Your account is temporarily unavailable. Please contact support if you think this is a mistake."})"},
      {"other case", R"({"detail": "accountblocked"})",
       R"({"error": "HeartbeatError", "message": "The captioning service ended this session. Please restart captioning."})"},
      {"empty body", "",
       R"({"error": "HeartbeatError", "message": "The captioning service ended this session. Please restart captioning."})"},
      {"not an object", "[\"AccountBlocked\"]",
       R"({"error": "HeartbeatError", "message": "The captioning service ended this session. Please restart captioning."})"},
      // Too deep to copy safely: refused like text that is not JSON.
      {"nested too deeply", "{\"detail\": " + std::string(65000, '[') + "\"AccountBlocked\"" + std::string(65000, ']') + "}",
       R"({"error": "HeartbeatError", "message": "The captioning service ended this session. Please restart captioning."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCloud cloud({http_answer(403, "Forbidden", c.body)});
    LoopRun r;
    run(r, cloud.url(), "secret-t1");
    EXPECT_EQ(r.out, (Lines{c.event}));
    EXPECT_TRUE(r.err.empty());
    EXPECT_TRUE(r.close_state->fatal);
    EXPECT_FALSE(r.close_state->reconnect);
    EXPECT_EQ(r.closes, 1);
  }
}

TEST_F(HeartbeatTest, StopEndsTheWaitsWithoutAMark) {
  common::env_set("TIRSANO_HEARTBEAT_INTERVAL_S", "60");
  ScriptedCloud cloud({rotated("t2")});
  LoopRun r;
  auto t0 = std::chrono::steady_clock::now();
  run(r, cloud.url(), "t1", true, /*stop_after=*/0.1, /*bound=*/1.0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
  EXPECT_TRUE(cloud.tokens().empty());
  EXPECT_EQ(r.closes, 0);
  EXPECT_FALSE(r.close_state->fatal);
  EXPECT_FALSE(r.close_state->reconnect);

  // During the retry delay.
  common::env_set("TIRSANO_HEARTBEAT_INTERVAL_S", "1");
  common::env_set("TIRSANO_HEARTBEAT_RETRY_DELAY_S", "60");
  ScriptedCloud failing({http_answer(500, "Oops", "")});
  LoopRun f;
  run(f, failing.url(), "t1", true, /*stop_after=*/1.5, /*bound=*/1.0);
  EXPECT_EQ(failing.tokens().size(), 1u);
  EXPECT_EQ(f.err, (Lines{"[heartbeat] failed (1/3): HTTP 500"}));
  EXPECT_EQ(f.closes, 0);
  EXPECT_FALSE(f.close_state->reconnect);
}

TEST_F(HeartbeatTest, AStopCutsABeatInFlightShort) {
  const struct {
    const char* name;
    PieceSource pieces;
  } cases[] = {
      {"header lines without end", endless_header_lines()},
      {"no answer", silence()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each piece well within the beat's own time-out (20 s).
    DrippingPeer cloud(AF_INET6, c.pieces, std::chrono::milliseconds(200));
    LoopRun r;
    const auto t0 = std::chrono::steady_clock::now();
    // The beat goes out after the 1 s interval; the stop comes 0.5 s into it.
    run(r, cloud.url(), "t1", true, /*stop_after=*/1.5, /*bound=*/0.3);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.9);
    EXPECT_EQ(cloud.accepted(), 1);
    EXPECT_TRUE(cloud.client_left(std::chrono::seconds(1)));
    // As a stop during a wait: no line, no mark, the connection left open.
    EXPECT_TRUE(r.err.empty());
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.closes, 0);
    EXPECT_FALSE(r.close_state->fatal);
    EXPECT_FALSE(r.close_state->reconnect);
  }
}

TEST_F(HeartbeatTest, StopAlreadySetSendsNothing) {
  ScriptedCloud cloud({rotated("t2")});
  common::Event stop;
  stop.set();
  int closes = 0;
  heartbeat_loop(cloud.url(), "t1", [&] { ++closes; }, stop, nullptr);
  EXPECT_TRUE(cloud.tokens().empty());
  EXPECT_EQ(closes, 0);
}

TEST_F(HeartbeatTest, WithoutCloseStateAFailingCloseIsIgnored) {
  ScriptedCloud cloud({http_answer(401, "Unauthorized", "")});
  ::testing::internal::CaptureStderr();
  common::Event stop;
  int closes = 0;
  heartbeat_loop(cloud.url(), "t1",
                 [&] {
                   ++closes;
                   throw std::runtime_error("already closed");
                 },
                 stop, nullptr);
  EXPECT_EQ(stderr_lines(::testing::internal::GetCapturedStderr()),
            (Lines{"[heartbeat] token rejected (401); reconnecting for fresh credentials"}));
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace tirsano::cloud
