#include "modes/first_heartbeat.h"

#include <gtest/gtest.h>

#include <thread>

#include "unit/cloud_support/loopback_http_server.h"
#include "unit/support/dripping_peer.h"
#include "unit/support/output_capture.h"

namespace tirsano::modes {
namespace {

using testing::http_answer;
using testing::LoopbackHttpServer;

struct Case {
  const char* name;
  int status;
  std::string body;
  bool fatal;
  bool reconnect;
  std::vector<std::string> stdout_lines;
  bool heartbeat_started;
  std::string token_after;
  std::vector<std::string> diagnostics;  // standard error after the timing line
};

TEST(FirstHeartbeat, AnswersDecideTheConnection) {
  const Case cases[] = {
      {"rotated", 200, R"({"next_heartbeat_token": "hb-2"})", false, false, {}, true, "hb-2", {}},
      {"no new token", 200, "", false, false, {}, true, "hb-1", {}},
      {"array body", 200, "[1]", true, false,
       {R"({"error": "HeartbeatError", "message": "The captioning session could not be confirmed. Please restart captioning."})"},
       false, "hb-1", {"[heartbeat] initial heartbeat failed: Heartbeat response is not a JSON object"}},
      {"401", 401, "{}", false, true, {}, false, "hb-1",
       {"[heartbeat] initial token rejected (401); reconnecting for fresh credentials"}},
      {"403 blocked", 403, R"({"detail": {"code": "AccountBlocked"}})", true, false,
       {R"({"error": "AccountBlocked", "message": "Your account is temporarily unavailable. Please contact support if you think this is a mistake."})"},
       false, "hb-1", {}},
      {"403 other", 403, "", true, false,
       {R"({"error": "HeartbeatError", "message": "The captioning service ended this session. Please restart captioning."})"},
       false, "hb-1", {}},
      {"403 false body", 403, "false", true, false,
       {R"({"error": "HeartbeatError", "message": "The captioning service ended this session. Please restart captioning."})"},
       false, "hb-1", {}},
      // A detail cannot be read from an answer that is not an object: the
      // failure is said on standard error before its HeartbeatError line.
      {"403 array body", 403, R"(["AccountBlocked"])", true, false, {R"({"error": "HeartbeatError", "message": "The captioning session could not be confirmed. Please restart captioning."})"}, false, "hb-1", {"[heartbeat] initial heartbeat failed: Heartbeat response is not a JSON object"}},
      {"403 text body", 403, R"("AccountBlocked")", true, false, {R"({"error": "HeartbeatError", "message": "The captioning session could not be confirmed. Please restart captioning."})"}, false, "hb-1", {"[heartbeat] initial heartbeat failed: Heartbeat response is not a JSON object"}},
      {"500", 500, "{}", true, false,
       {R"({"error": "HeartbeatError", "message": "The captioning session could not be confirmed. Please restart captioning."})"},
       false, "hb-1", {"[heartbeat] initial heartbeat failed: HTTP 500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server(AF_INET, [&](const std::string&) { return http_answer(c.status, "X", c.body); });
    auto conn = std::make_shared<ProviderConnection>();
    conn->backend_url = "http://127.0.0.1:" + std::to_string(server.port());
    conn->set_heartbeat_token("hb-1");
    testing::StdoutCapture out;
    testing::StderrCapture err;
    _initial_heartbeat_and_start(conn);
    EXPECT_EQ(conn->close_state->fatal.load(), c.fatal);
    EXPECT_EQ(conn->close_state->reconnect.load(), c.reconnect);
    EXPECT_EQ(out.lines(), c.stdout_lines);
    EXPECT_EQ(conn->hb_thread() != nullptr, c.heartbeat_started);
    EXPECT_EQ(conn->heartbeat_token(), c.token_after);
    ASSERT_EQ(server.bodies().size(), 1u);
    EXPECT_EQ(server.bodies()[0], R"({"heartbeat_token": "hb-1"})");
    const auto err_lines = err.lines();
    ASSERT_FALSE(err_lines.empty());
    EXPECT_EQ(err_lines[0].rfind("[timing] heartbeat_initial_ms=", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(err_lines.begin() + 1, err_lines.end()), c.diagnostics);
    if (auto hb = conn->hb_thread()) {
      conn->hb_stop_event->set();
      EXPECT_TRUE(hb->join_for(std::chrono::seconds(5)));
    }
  }
}

TEST(FirstHeartbeat, UnreachableServiceIsFatal) {
  const int fd = testing::bind_loopback(AF_INET, 1);
  const auto port = testing::local_port(fd);
  ::close(fd);  // nothing listens there now
  auto conn = std::make_shared<ProviderConnection>();
  conn->backend_url = "http://127.0.0.1:" + std::to_string(port);
  conn->set_heartbeat_token("hb-1");
  testing::StdoutCapture out;
  testing::StderrCapture err;
  _initial_heartbeat_and_start(conn);
  EXPECT_TRUE(conn->close_state->fatal.load());
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_NE(out.lines()[0].find("HeartbeatError"), std::string::npos);
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[heartbeat] initial heartbeat failed: ", 0), 0u);
}

TEST(FirstHeartbeat, StartsNothingWithoutTokenOrAfterTeardownBegan) {
  LoopbackHttpServer server(AF_INET, [](const std::string&) { return http_answer(200, "OK", "{}"); });
  auto conn = std::make_shared<ProviderConnection>();
  conn->backend_url = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(launch_first_heartbeat(conn), nullptr);
  _initial_heartbeat_and_start(conn);
  EXPECT_TRUE(server.requests().empty());

  conn->set_heartbeat_token("hb-1");
  conn->hb_stop_event->set();
  testing::StderrCapture err;
  auto launcher = launch_first_heartbeat(conn);
  ASSERT_NE(launcher, nullptr);
  ASSERT_TRUE(launcher->join_for(std::chrono::seconds(5)));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(conn->hb_thread(), nullptr);
  EXPECT_FALSE(conn->close_state->fatal.load());
}

TEST(FirstHeartbeat, TheTeardownCutsTheBeatShort) {
  // Each header line well within the beat's 20 s; the answer never ends.
  testing::DrippingPeer cloud(AF_INET, testing::endless_header_lines(), std::chrono::milliseconds(200));
  auto conn = std::make_shared<ProviderConnection>();
  conn->backend_url = cloud.url("http", "");
  conn->set_heartbeat_token("hb-1");
  testing::StdoutCapture out;
  testing::StderrCapture err;
  auto launcher = launch_first_heartbeat(conn);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  conn->hb_stop_event->set();
  // Far under the beat's own 20 s.
  ASSERT_TRUE(launcher->join_for(std::chrono::seconds(2)));
  EXPECT_TRUE(cloud.client_left(std::chrono::seconds(1)));
  // Nothing was confirmed or refused: no mark, no event, no periodic beat.
  EXPECT_FALSE(conn->close_state->fatal.load());
  EXPECT_FALSE(conn->close_state->reconnect.load());
  EXPECT_TRUE(out.lines().empty());
  EXPECT_EQ(conn->hb_thread(), nullptr);
}

}  // namespace
}  // namespace tirsano::modes
