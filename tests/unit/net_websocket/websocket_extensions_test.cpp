// The server's answer to the permessage-deflate offer: what RFC 7692 allows
// opens the connection, anything else fails the opening as a connect error.
#include "net/websocket_extensions.h"

#include <gtest/gtest.h>

#include "net/websocket_client.h"
#include "unit/net_websocket/raw_ws_peer.h"

namespace tirsano::net {
namespace {

using namespace std::chrono_literals;
using namespace tirsano::testing;

// What the client offers.
constexpr const char* OFFER = "permessage-deflate; server_max_window_bits=15; client_max_window_bits=15";

struct AnswerCase {
  const char* answer;
  bool accepted;
};

const AnswerCase ANSWERS[] = {
    {"", true},
    {"permessage-deflate", true},
    {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", true},
    {"permessage-deflate; server_max_window_bits=8; client_max_window_bits=15", true},
    {"Permessage-Deflate;server_max_window_bits=\"12\"", true},
    {"permessage-deflate; server_max_window_bits=7", false},
    {"permessage-deflate; server_max_window_bits=16", false},
    {"permessage-deflate; server_max_window_bits=09", false},
    {"permessage-deflate; server_max_window_bits", false},
    {"permessage-deflate; client_max_window_bits", false},
    {"permessage-deflate; client_max_window_bits=x", false},
    {"permessage-deflate; server_no_context_takeover=1", false},
    {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", false},
    {"permessage-deflate; server_max_window_bits=10; server_max_window_bits=10", false},
    {"permessage-deflate; mystery", false},
    {"permessage-deflate, permessage-deflate", false},
    {"x-webkit-deflate-frame", false},
    {"permessage-deflate; server_max_window_bits=\"12", false},
    {"permessage-deflate;; server_no_context_takeover", false},
};

TEST(WebSocketExtensions, AnswersToTheClientsOffer) {
  for (const auto& c : ANSWERS) {
    SCOPED_TRACE(c.answer);
    const auto fault = deflate_answer_fault(OFFER, c.answer);
    EXPECT_EQ(!fault.has_value(), c.accepted) << fault.value_or("");
  }
}

TEST(WebSocketExtensions, AnswersBeyondWhatWasOffered) {
  const struct {
    const char* offer;
    const char* answer;
    bool accepted;
  } cases[] = {
      // The server may limit its own window unasked, not the client's.
      {"permessage-deflate", "permessage-deflate; server_max_window_bits=10", true},
      {"permessage-deflate", "permessage-deflate; client_max_window_bits=10", false},
      {"permessage-deflate; client_max_window_bits", "permessage-deflate; client_max_window_bits=10", true},
      {"permessage-deflate; server_max_window_bits=10", "permessage-deflate; server_max_window_bits=11", false},
      {"permessage-deflate; client_max_window_bits=10", "permessage-deflate; client_max_window_bits=12", false},
      {"", "permessage-deflate", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offer) + " -> " + c.answer);
    EXPECT_EQ(!deflate_answer_fault(c.offer, c.answer).has_value(), c.accepted);
  }
}

// The real opening against a peer that answers with each of these.
TEST(WebSocketExtensions, AnAnswerOutsideTheRulesFailsTheOpeningAsAConnectError) {
  for (const auto& c : ANSWERS) {
    if (std::string(c.answer).empty()) continue;
    SCOPED_TRACE(c.answer);
    RawPeerOptions options;
    options.extensions_answer = c.answer;
    RawWsPeer peer({ws_frame(TEXT, "hello")}, options);
    if (c.accepted) {
      auto ws = WebSocketConnection::connect(peer.url());
      auto m = ws->recv(5s);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->data, "hello");
      ws->close();
    } else {
      try {
        WebSocketConnection::connect(peer.url());
        ADD_FAILURE() << "opened";
      } catch (const ConnectFailure& e) {
        EXPECT_NE(std::string(e.what()).find("permessage-deflate"), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace tirsano::net
