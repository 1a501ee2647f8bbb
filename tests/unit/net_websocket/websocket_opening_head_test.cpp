// What the opening request carries from outside: a provider key that would
// break out of its header line is never sent, and the target goes on the
// request line with the bytes outside the URL grammar escaped.
#include <gtest/gtest.h>

#include <string>

#include "net/websocket_client.h"
#include "unit/cloud_support/loopback_http_server.h"

namespace tirsano::net {
namespace {

using namespace std::string_literals;
using testing::http_answer;
using testing::LoopbackHttpServer;

std::string base(const LoopbackHttpServer& peer) { return "ws://127.0.0.1:" + std::to_string(peer.port()); }

TEST(WebSocketOpeningHead, AKeyThatWouldBreakItsHeaderLineIsNeverSent) {
  LoopbackHttpServer peer(AF_INET, [](const std::string&) { return http_answer(400, "Bad Request", ""); });
  for (const std::string& key : {"k1\r\nX-Injected: 1"s, "k1\nX-Injected: 1"s, "k1\rX"s, "k\0ey"s, "k\x01"s,
                                 "cl\xc3\xa9"s}) {
    SCOPED_TRACE(::testing::PrintToString(key));
    WebSocketOpenOptions options;
    options.bearer_token = key;
    try {
      WebSocketConnection::connect(base(peer) + "/transcribe-websocket", options);
      ADD_FAILURE() << "connected";
    } catch (const ConnectFailure& e) {
      ADD_FAILURE() << "a connect failure would be retried with the same key: " << e.what();
    } catch (const WebSocketError& e) {
      EXPECT_EQ(std::string(e.what()).find("k1"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(peer.accepted(), 0);
}

TEST(WebSocketOpeningHead, TheTargetGoesOutEscaped) {
  LoopbackHttpServer peer(AF_INET, [](const std::string&) { return http_answer(400, "Bad Request", ""); });
  WebSocketOpenOptions options;
  options.bearer_token = "sk-test-123";
  EXPECT_THROW(WebSocketConnection::connect(base(peer) + "/caf\xc3\xa9?q=\"x\"", options), InvalidStatus);
  ASSERT_EQ(peer.requests().size(), 1u);
  const std::string request = peer.requests()[0];
  EXPECT_EQ(request.rfind("GET /caf%C3%A9?q=%22x%22 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nAuthorization: Bearer sk-test-123\r\n"), std::string::npos) << request;
}

}  // namespace
}  // namespace tirsano::net
