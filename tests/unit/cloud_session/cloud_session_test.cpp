#include "cloud/cloud_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/answer_limit.h"
#include "unit/cloud_session/cloud_test_support.h"
#include "unit/cloud_support/loopback_http_server.h"
#include "unit/support/dripping_peer.h"

namespace tirsano::cloud {
namespace {

using namespace tirsano::testing;
using common::ordered_json;
using Lines = std::vector<std::string>;

std::string base_url(const LoopbackHttpServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

struct RequestCase {
  const char* name;
  std::optional<std::string> reconnect_token, client_session_id, app_version;
  std::optional<ordered_json> reconnect_info;
  std::string body;
};

TEST(CloudSession, BuildsTheRequestBody) {
  ordered_json report = ordered_json::object();
  report["rc_reason"] = "heartbeat";
  report["rc_attempt"] = 2;
  const RequestCase cases[] = {
      {"access token alone", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "{\"access_token\": \"acc\\u00e9\"}"},
      {"empty reconnect token", std::string(), std::string(), std::nullopt, std::nullopt,
       "{\"access_token\": \"acc\\u00e9\"}"},
      {"reconnect token and everything", std::string("rec"), std::string("cs-1"), std::string("2.4.0"), report,
       "{\"reconnect_token\": \"rec\", \"client_session_id\": \"cs-1\", \"app_version\": \"2.4.0\", "
       "\"rc_reason\": \"heartbeat\", \"rc_attempt\": 2}"},
      {"report that is not a map", std::nullopt, std::nullopt, std::string("1.0"), ordered_json::array({1, 2}),
       "{\"access_token\": \"acc\\u00e9\", \"app_version\": \"1.0\"}"},
      {"report key replaces in place", std::nullopt, std::nullopt, std::nullopt,
       ordered_json::parse(R"({"rc_reason": "connect_error", "access_token": "x"})"),
       "{\"access_token\": \"x\", \"rc_reason\": \"connect_error\"}"},
  };
  LoopbackHttpServer server(AF_INET, [](const std::string&) { return http_answer(200, "OK", "{}"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    auto result = get_cloud_session(base_url(server), "acc\xc3\xa9", c.reconnect_token, c.client_session_id,
                                    c.app_version, c.reconnect_info);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.session);
    EXPECT_EQ(server.bodies().back(), c.body);
    EXPECT_EQ(server.requests().back().rfind("POST /session HTTP/1.1\r\n", 0), 0u);
  }
}

struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  bool reconnect;
  std::optional<ordered_json> session;
  const char* error_code;  // nullptr: success
  Lines stderr_lines;
};

// A failed session answer's lines, for `why`.
Lines session_failure(const std::string& why) {
  return {"[timing] cloud_session_ms=N", "[timing] cloud_session_ms=N error=" + why,
          "[session] failed to get session: " + why};
}

TEST(CloudSession, JudgesTheAnswer) {
  // Too deep to copy safely: refused like text that is not JSON.
  const std::string deep_value = std::string(65000, '[') + std::string(65000, ']');
  // Values that would break out of the provider opening's head; never printed.
  const std::string bad_key = "soniox_key in the session answer cannot be sent in a request header";
  const std::string bad_url = "soniox_ws_url in the session answer cannot be sent in a request";
  const AnswerCase cases[] = {
      {"session", 200, R"({"soniox_key": "k", "heartbeat_token": "h"})", false,
       ordered_json::parse(R"({"soniox_key": "k", "heartbeat_token": "h"})"), nullptr,
       {"[timing] cloud_session_ms=N"}},
      {"empty body", 200, "", false, ordered_json::object(), nullptr, {"[timing] cloud_session_ms=N"}},
      {"not json", 200, "<html>", false, ordered_json::object(), nullptr, {"[timing] cloud_session_ms=N"}},
      {"json array", 200, "[1]", false, ordered_json::object(), nullptr, {"[timing] cloud_session_ms=N"}},
      {"invalid utf-8 replaced", 200, "{\"a\": \"x\xff\"}", false, ordered_json::parse("{\"a\": \"x\xef\xbf\xbd\"}"),
       nullptr, {"[timing] cloud_session_ms=N"}},
      {"302 is success", 302, "", false, ordered_json::object(), nullptr, {"[timing] cloud_session_ms=N"}},
      {"nested too deeply", 200, deep_value, false, ordered_json::object(), nullptr, {"[timing] cloud_session_ms=N"}},
      {"403 nested too deeply", 403, "{\"detail\": " + deep_value + "}", false, std::nullopt, "SessionError",
       {"[timing] cloud_session_ms=N", "[session] forbidden (403)", "[timing] cloud_session_ms=N error=HTTP 403",
        "[session] failed to get session: HTTP 403"}},
      {"blocked", 403, R"({"detail": "AccountBlocked: abuse"})", false, std::nullopt, "AccountBlocked",
       {"[timing] cloud_session_ms=N", "[session] forbidden: AccountBlocked: abuse"}},
      {"blocked as an object", 403, R"({"detail": {"code": "AccountBlocked"}})", false, std::nullopt,
       "AccountBlocked", {"[timing] cloud_session_ms=N", "[session] forbidden: {\"code\": \"AccountBlocked\"}"}},
      {"other letter case", 403, R"({"detail": "accountblocked"})", false, std::nullopt, "SessionError",
       {"[timing] cloud_session_ms=N", "[session] forbidden: accountblocked",
        "[timing] cloud_session_ms=N error=HTTP 403", "[session] failed to get session: HTTP 403"}},
      {"403 without detail", 403, R"({"detail": ""})", false, std::nullopt, "SessionError",
       {"[timing] cloud_session_ms=N", "[session] forbidden (403)", "[timing] cloud_session_ms=N error=HTTP 403",
        "[session] failed to get session: HTTP 403"}},
      {"401 with access token", 401, "{}", false, std::nullopt, "AuthError",
       {"[timing] cloud_session_ms=N", "[session] unauthorized (401)"}},
      {"401 with reconnect token", 401, R"({"detail": "AccountBlocked"})", true, std::nullopt,
       "SessionRefreshError", {"[timing] cloud_session_ms=N", "[session] reconnect unauthorized (401)"}},
      {"500", 500, R"({"detail": "boom"})", false, std::nullopt, "SessionError",
       {"[timing] cloud_session_ms=N", "[timing] cloud_session_ms=N error=HTTP 500",
        "[session] failed to get session: HTTP 500"}},
      {"key with CR LF", 200, R"({"soniox_key": "secret-k\r\nX-Injected: 1"})", false, std::nullopt,
       "SessionError", session_failure(bad_key)},
      {"key with LF", 200, R"({"soniox_key": "secret-k\nX-Injected: 1"})", false, std::nullopt, "SessionError",
       session_failure(bad_key)},
      {"key with NUL", 200, R"({"soniox_key": "secret-k\u0000x"})", false, std::nullopt, "SessionError",
       session_failure(bad_key)},
      {"key not ASCII", 200, R"({"soniox_key": "secret-k\u00e9"})", false, std::nullopt, "SessionError",
       session_failure(bad_key)},
      {"URL with CR LF", 200, R"({"soniox_key": "k", "soniox_ws_url": "ws://h/secret-\r\nX-Injected: 1"})", false,
       std::nullopt, "SessionError", session_failure(bad_url)},
      {"URL forging a request line", 200,
       R"({"soniox_key": "k", "soniox_ws_url": "ws://h/secret- HTTP/1.1\r\nHost: h\r\n\r\nGET /x"})", false,
       std::nullopt, "SessionError", session_failure(bad_url)},
      {"URL with NUL", 200, R"({"soniox_key": "k", "soniox_ws_url": "ws://h/secret-\u0000"})", false,
       std::nullopt, "SessionError", session_failure(bad_url)},
      // The opening's own URL rules: a host it would refuse fails here.
      {"URL host not ASCII", 200, R"({"soniox_key": "k", "soniox_ws_url": "wss://b\u00fccher.example/x"})", false,
       std::nullopt, "SessionError", session_failure(bad_url)},
      {"URL host with a quote", 200, R"({"soniox_key": "k", "soniox_ws_url": "wss://ex\"ample.com/x"})", false,
       std::nullopt, "SessionError", session_failure(bad_url)},
      {"URL not a WebSocket URL", 200, R"({"soniox_key": "k", "soniox_ws_url": "https://h/x"})", false,
       std::nullopt, "SessionError", session_failure(bad_url)},
      {"URL empty means the default", 200, R"({"soniox_key": "k", "soniox_ws_url": ""})", false,
       ordered_json::parse(R"({"soniox_key": "k", "soniox_ws_url": ""})"), nullptr, {"[timing] cloud_session_ms=N"}},
      {"body past the limit", 200, "[" + std::string(net::MAX_ANSWER_BODY_BYTES, ' ') + "]", false, std::nullopt,
       "SessionError",
       {"[timing] cloud_session_ms=N error=Invalid HTTP response: body limit exceeded",
        "[session] failed to get session: Invalid HTTP response: body limit exceeded"}},
      {"URL not ASCII is escaped later", 200, R"({"soniox_key": "k", "soniox_ws_url": "ws://h/caf\u00e9"})", false,
       ordered_json::parse(R"({"soniox_key": "k", "soniox_ws_url": "ws://h/caf\u00e9"})"), nullptr,
       {"[timing] cloud_session_ms=N"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server(AF_INET, [&](const std::string&) { return http_answer(c.status, "X", c.body); });
    ::testing::internal::CaptureStderr();
    auto result = get_cloud_session(base_url(server), "secret-access",
                                    c.reconnect ? std::optional<std::string>("secret-reconnect") : std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderr_lines(err), c.stderr_lines);
    EXPECT_EQ(err.find("secret-"), std::string::npos);
    EXPECT_EQ(result.session, c.session);
    if (c.error_code) {
      ASSERT_TRUE(result.error);
      EXPECT_EQ((*result.error)["error"], c.error_code);
      EXPECT_EQ(result.error->begin().key(), "error");
    } else {
      EXPECT_FALSE(result.error);
    }
  }
}

TEST(CloudSession, StatusOutsideTheHttpRangeIsASessionError) {
  LoopbackHttpServer server(AF_INET, [](const std::string&) {
    return std::string("HTTP/1.0 020 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  ::testing::internal::CaptureStderr();
  auto result = get_cloud_session(base_url(server), "secret-access");
  const auto lines = stderr_lines(::testing::internal::GetCapturedStderr());
  EXPECT_FALSE(result.session);
  ASSERT_TRUE(result.error);
  EXPECT_EQ((*result.error)["error"], "SessionError");
  EXPECT_EQ(lines.back(), "[session] failed to get session: Invalid HTTP response: bad status code 20");
}

TEST(CloudSession, MessagesAreTheSystemsOwn) {
  const std::pair<int, std::string> cases[] = {
      {401, "Your sign-in has expired. Please sign in again."},
      {403, "Your account is temporarily unavailable. Please contact support if you think this is a mistake."},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server(AF_INET, [&](const std::string&) {
      return http_answer(c.first, "X", R"({"detail": "AccountBlocked"})");
    });
    ::testing::internal::CaptureStderr();
    auto result = get_cloud_session(base_url(server), "a");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.error);
    EXPECT_EQ((*result.error)["message"], c.second);
  }
}

TEST(CloudSession, TransportFailuresBecomeSessionError) {
  struct Case {
    std::string url;
    Lines lines;
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port(AF_INET));
  const Case cases[] = {
      {"cloud.example.com",
       {"[timing] cloud_session_ms=N error=Invalid URL: cloud.example.com/session",
        "[session] failed to get session: Invalid URL: cloud.example.com/session"}},
      {"ftp://user:pw@cloud.example.com",
       {"[timing] cloud_session_ms=N error=Invalid URL: ftp://cloud.example.com/session",
        "[session] failed to get session: Invalid URL: ftp://cloud.example.com/session"}},
      {refused,
       {"[timing] cloud_session_ms=N error=[Errno 111] Connection refused",
        "[session] failed to get session: [Errno 111] Connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ::testing::internal::CaptureStderr();
    auto result = get_cloud_session(c.url, "secret-access");
    EXPECT_EQ(stderr_lines(::testing::internal::GetCapturedStderr()), c.lines);
    EXPECT_FALSE(result.session);
    ASSERT_TRUE(result.error);
    EXPECT_EQ((*result.error)["error"], "SessionError");
  }
}

TEST(CloudSession, AStopCutsTheRequestShort) {
  const struct {
    const char* name;
    PieceSource pieces;
  } cases[] = {
      {"answer a byte at a time", byte_by_byte(http_answer(200, "OK", R"({"soniox_key": "k"})"))},
      {"header lines without end", endless_header_lines()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrippingPeer cloud(AF_INET, c.pieces, std::chrono::milliseconds(150));
    common::Event stop;
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      stop.set();
    });
    ::testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    auto result = get_cloud_session(cloud.url("http", ""), "secret-access", std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, &stop);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stopper.join();
    EXPECT_EQ(stderr_lines(::testing::internal::GetCapturedStderr()),
              (Lines{"[timing] cloud_session_ms=N error=request cancelled"}));
    EXPECT_LT(elapsed, 0.6);
    // Nothing to print: a stop is no failure of the session.
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.session);
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(cloud.client_left(std::chrono::seconds(1)));
  }
}

}  // namespace
}  // namespace tirsano::cloud
