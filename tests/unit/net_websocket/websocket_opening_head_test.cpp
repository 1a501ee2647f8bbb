// What the opening request carries from outside: a provider key that would
// break out of its header line is never sent, and the target goes on the
// request line with the bytes outside the URL grammar escaped. And what it
// takes in: an answer other than 101 is read within the one body bound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/env.h"
#include "net/answer_limit.h"
#include "net/websocket_client.h"
#include "unit/cloud_support/loopback_http_server.h"
#include "unit/net_websocket/raw_ws_peer.h"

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

// A refused upgrade's body is read up to MAX_ANSWER_BODY_BYTES, however
// its length is told, over TLS too: past that nothing more is waited for or
// taken in, and the refusal is told by its status. The peer sends more
// than the bound and then waits: a client that read on would wait for the
// rest until the opening's deadline.
TEST(WebSocketOpeningHead, ARefusalsBodyIsReadWithinTheAnswerBound) {
  using Clock = std::chrono::steady_clock;
  common::env_set("SSL_CERT_FILE", testing::test_pki().ca_file);
  struct Restore {
    ~Restore() { common::env_unset("SSL_CERT_FILE"); }
  } restore;
  const std::size_t bound = MAX_ANSWER_BODY_BYTES;
  const std::string past_bound(bound + 512 * 1024, 'b');
  const auto chunked = [](std::size_t size) {
    std::string out = "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(64 * 1024, 'c');
    for (std::size_t sent = 0; sent < size; sent += piece.size()) out += "10000\r\n" + piece + "\r\n";
    return out;
  };
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"a whole body of the bound", http_answer(503, "Busy", std::string(bound, 'b'))},
      {"a length past the bound", "HTTP/1.1 503 Busy\r\nContent-Length: " + std::to_string(8 * bound) +
                                      "\r\n\r\n" + past_bound},
      {"chunks past the bound", chunked(past_bound.size())},
      {"a body to the end of TCP past the bound", "HTTP/1.1 503 Busy\r\n\r\n" + past_bound},
  };
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
      testing::RawPeerOptions options;
      options.tls = tls;
      options.refusal = c.answer;
      testing::RawWsPeer peer({}, options);
      const auto start = Clock::now();
      try {
        WebSocketConnection::connect(peer.url());
        ADD_FAILURE() << "connected";
      } catch (const InvalidStatus& e) {
        EXPECT_EQ(e.status_code(), 503);
      } catch (const WebSocketError& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), WEBSOCKET_OPEN_TIMEOUT_S / 2);
      EXPECT_TRUE(peer.seconds_to_client_tcp_end());
    }
  }
}

// An opening whose answer never came whole: a status that was read is told
// (the service refused); without one, the network broke the opening, which
// the caller may try again.
TEST(WebSocketOpeningHead, AnAnswerCutShortIsToldByWhatCame) {
  const struct {
    const char* name;
    std::string answer;
    int status;  // 0: a ConnectFailure
  } cases[] = {
      {"no answer", "", 0},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0},
      {"a head cut short", "HTTP/1.1 503 Bu", 0},
      {"a body cut short", "HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\nabc", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawPeerOptions options;
    options.refusal = c.answer;
    options.on_close = testing::RawPeerOptions::OnClose::end_tcp;
    testing::RawWsPeer peer({}, options);
    try {
      WebSocketConnection::connect(peer.url());
      ADD_FAILURE() << "connected";
    } catch (const InvalidStatus& e) {
      EXPECT_EQ(e.status_code(), c.status) << e.what();
    } catch (const ConnectFailure& e) {
      EXPECT_EQ(c.status, 0) << e.what();
    } catch (const WebSocketError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

}  // namespace
}  // namespace tirsano::net
