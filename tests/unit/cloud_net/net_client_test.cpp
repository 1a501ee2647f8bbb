#include "cloud/net_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/env.h"
#include "unit/cloud_support/loopback_http_server.h"
#include "unit/support/blocking_lookup.h"
#include "unit/support/dripping_peer.h"
#include "unit/support/elapsed.h"
#include "unit/support/open_descriptors.h"

namespace tirsano::cloud {
namespace {

using namespace tirsano::testing;
using clock_type = std::chrono::steady_clock;

// The default trust store is pointed at the test CA before any thread runs.
class TestCaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { common::env_set_startup("SSL_CERT_FILE", test_pki().ca_file); }
};
const auto* const kTestCa = ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

using tirsano::testing::open_descriptors;
using tirsano::testing::seconds_since;

class NetClientTest : public ::testing::Test {
 protected:
  void SetUp() override { common::env_unset("TIRSANO_FORCE_IPV4"); }
  void TearDown() override {
    net::reset_network_preference_for_tests();
    common::env_unset("TIRSANO_NET_PREFERENCE");
  }
};

common::ordered_json payload_k() {
  common::ordered_json p;
  p["k"] = "\xc3\xa9";
  return p;
}

TEST_F(NetClientTest, SendsTheRequestByteForByte) {
  LoopbackHttpServer server(AF_INET, [](const std::string&) { return http_answer(200, "OK", "{}"); });
  const std::string url =
      "http://User:Pw@127.0.0.1:" + std::to_string(server.port()) + "/a/b;v=1?x=1&y=2#frag";
  JsonPostResult r = post_json_happy_eyeballs(url, payload_k(), 5);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST /a/b?x=1&y=2 HTTP/1.1\r\n"
            "Accept-Encoding: identity\r\n"
            "Host: 127.0.0.1\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 15\r\n"
            "Accept: application/json\r\n"
            "Connection: close\r\n"
            "\r\n"
            "{\"k\": \"\\u00e9\"}");
}

TEST_F(NetClientTest, HostOfAnIpv6LiteralHasNoBracketsAndNoPort) {
  LoopbackHttpServer server(AF_INET6, [](const std::string&) { return http_answer(204, "No Content", ""); });
  JsonPostResult r = post_json_happy_eyeballs("http://[::1]:" + std::to_string(server.port()), {{"a", 1}}, 5);
  EXPECT_EQ(r.status, 204);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("POST / HTTP/1.1\r\nAccept-Encoding: identity\r\nHost: ::1\r\n"),
            std::string::npos);
}

struct AnswerCase {
  const char* name;
  std::string raw;
  int status;
  const char* reason;
  std::string body;
  HeaderList headers;
};

TEST_F(NetClientTest, ReturnsEveryAnswerAsItCame) {
  const AnswerCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "OK", "hello", {{"Content-Length", "5"}}},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n: 1\r\n1\r\n}\r\n0\r\n\r\n", 200,
       "OK", "{\"a\": 1}", {{"Transfer-Encoding", "chunked"}}},
      {"close-delimited", "HTTP/1.1 200 Fine\r\nX-A: 1\r\n\r\nuntil the end", 200, "Fine", "until the end",
       {{"X-A", "1"}}},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}",
       201, "Created", "{}", {{"Content-Length", "2"}}},
      {"redirect not followed",
       "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nset-cookie: a=1\r\nSet-Cookie: b=2\r\n"
       "Content-Length: 0\r\n\r\n",
       302, "Found", "",
       {{"Location", "http://127.0.0.1:1/elsewhere"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"},
        {"Content-Length", "0"}}},
      {"server error returned",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 16\r\n\r\n{\"detail\": \"x\"}\n", 500,
       "Internal Server Error", "{\"detail\": \"x\"}\n", {{"Content-Length", "16"}}},
      {"bytes kept undecoded", std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\xff\x00\xfe", 41), 200,
       "OK", std::string("\xff\x00\xfe", 3), {{"Content-Length", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server(AF_INET, [&](const std::string&) { return c.raw; });
    JsonPostResult r = post_json_happy_eyeballs("http://127.0.0.1:" + std::to_string(server.port()) + "/s", {}, 5);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST_F(NetClientTest, ClosedWithoutAnswerIsAnError) {
  LoopbackHttpServer server(AF_INET, [](const std::string&) { return std::string(); });
  try {
    post_json_happy_eyeballs("http://127.0.0.1:" + std::to_string(server.port()), {}, 5);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_STREQ(e.what(), "Remote end closed connection without response");
  }
}

TEST_F(NetClientTest, StatusOutsideTheHttpRangeIsAnInvalidAnswer) {
  const struct {
    const char* status_line;
    int status;  // 0: refused
  } cases[] = {
      {"HTTP/1.0 020 OK", 0}, {"HTTP/1.1 099 Low", 0}, {"HTTP/1.1 600 High", 0}, {"HTTP/1.1 999 X", 0},
      {"HTTP/1.1 000 X", 0},  {"HTTP/1.1 599 Edge", 599}, {"HTTP/1.1 101 Switching", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    LoopbackHttpServer server(AF_INET, [&](const std::string&) {
      return std::string(c.status_line) + "\r\nContent-Length: 2\r\n\r\n{}";
    });
    const auto url = "http://127.0.0.1:" + std::to_string(server.port());
    if (c.status) {
      EXPECT_EQ(post_json_happy_eyeballs(url, {}, 5).status, c.status);
      continue;
    }
    try {
      post_json_happy_eyeballs(url, {}, 5);
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Invalid HTTP response: ", 0), 0u) << e.what();
    }
  }
}

TEST_F(NetClientTest, TruncatedBodyIsAnError) {
  LoopbackHttpServer server(AF_INET,
                            [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); });
  EXPECT_THROW(post_json_happy_eyeballs("http://127.0.0.1:" + std::to_string(server.port()), {}, 5), HttpError);
}

TEST_F(NetClientTest, SilentServerTimesOutTheExchange) {
  LoopbackHttpServer server(AF_INET, [](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::string();
  });
  auto t0 = clock_type::now();
  try {
    post_json_happy_eyeballs("http://127.0.0.1:" + std::to_string(server.port()), {}, 0.5);
    FAIL() << "no error";
  } catch (const NetTimeoutError& e) {
    EXPECT_STREQ(e.what(), "timed out");
  }
  EXPECT_LT(seconds_since(t0), 1.2);
}

// ---- the race, on a name that resolves to both loopback addresses ---------

TEST_F(NetClientTest, Ipv6FirstWinsWithoutStartingIpv4) {
  common::env_set("TIRSANO_NET_PREFERENCE", "dual-v6first");
  LoopbackHttpServer v6(AF_INET6, [](const std::string&) { return http_answer(200, "OK", "{\"via\": 6}"); });
  LoopbackHttpServer v4(AF_INET, [](const std::string&) { return http_answer(200, "OK", "{\"via\": 4}"); });
  int v4_listener = bind_loopback(AF_INET, 4);  // a connect to it would wait in its queue
  inject_lookup("dual.test", {loopback_entry(AF_INET, local_port(v4_listener)), loopback_entry(AF_INET6, v6.port())});
  JsonPostResult r = post_json_happy_eyeballs("http://dual.test/", {}, 5);
  EXPECT_EQ(r.body, "{\"via\": 6}");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the head start
  EXPECT_FALSE(has_pending_connection(v4_listener));
  ::close(v4_listener);
}

TEST_F(NetClientTest, Ipv4FirstByDefault) {
  LoopbackHttpServer v6(AF_INET6, [](const std::string&) { return http_answer(200, "OK", "6"); });
  LoopbackHttpServer v4(AF_INET, [](const std::string&) { return http_answer(200, "OK", "4"); });
  inject_lookup("dual.test", {loopback_entry(AF_INET6, v6.port()), loopback_entry(AF_INET, v4.port())});
  EXPECT_EQ(post_json_happy_eyeballs("http://dual.test/", {}, 5).body, "4");
  common::env_set("TIRSANO_NET_PREFERENCE", "ipv6");
  EXPECT_EQ(post_json_happy_eyeballs("http://dual.test/", {}, 5).body, "6");
  EXPECT_EQ(v4.accepted(), 1);
}

TEST_F(NetClientTest, RefusedPreferredFamilyHandsOverAtOnce) {
  common::env_set("TIRSANO_NET_PREFERENCE", "dual-v6first");
  LoopbackHttpServer v4(AF_INET, [](const std::string&) { return http_answer(200, "OK", "4"); });
  inject_lookup("dual.test", {loopback_entry(AF_INET6, closed_port(AF_INET6)), loopback_entry(AF_INET, v4.port())});
  auto t0 = clock_type::now();
  EXPECT_EQ(post_json_happy_eyeballs("http://dual.test/", {}, 5).body, "4");
  EXPECT_LT(seconds_since(t0), 0.2);
}

TEST_F(NetClientTest, HangingPreferredFamilyHandsOverAfterTheHeadStart) {
  common::env_set("TIRSANO_NET_PREFERENCE", "dual-v6first");
  HangingListener hang(AF_INET6);
  LoopbackHttpServer v4(AF_INET, [](const std::string&) { return http_answer(200, "OK", "4"); });
  inject_lookup("dual.test", {loopback_entry(AF_INET6, hang.port()), loopback_entry(AF_INET, v4.port())});
  auto t0 = clock_type::now();
  EXPECT_EQ(post_json_happy_eyeballs("http://dual.test/", {}, 5).body, "4");
  double elapsed = seconds_since(t0);
  EXPECT_GE(elapsed, 0.24);
  EXPECT_LT(elapsed, 0.6);
}

TEST_F(NetClientTest, ALoserIsClosedWhenTheRaceIsWon) {
  common::env_set("TIRSANO_NET_PREFERENCE", "dual-v6first");
  HangingListener hang(AF_INET6);
  LoopbackHttpServer v4(AF_INET, [](const std::string&) { return http_answer(200, "OK", "4"); });
  inject_lookup("dual.test", {loopback_entry(AF_INET6, hang.port()), loopback_entry(AF_INET, v4.port())});
  EXPECT_EQ(post_json_happy_eyeballs("http://dual.test/", {}, 5).body, "4");
  // An attempt still under way would get through at its next SYN, a
  // second after its first.
  hang.release();
  EXPECT_LT(hang.accept_late(2500), 0);
}

// A name whose first addresses never answer is reached within the call's
// one deadline: each address gets its turn a stagger after the one before,
// the families taking turns from the preferred one's, whatever the order of
// the lookup.
TEST_F(NetClientTest, EveryAddressOfTheNameHasItsTurn) {
  HangingListener dead_listener4(AF_INET);
  HangingListener dead_listener6(AF_INET6);
  LoopbackHttpServer live4(AF_INET, [](const std::string&) { return http_answer(200, "OK", "4"); });
  LoopbackHttpServer live6(AF_INET6, [](const std::string&) { return http_answer(200, "OK", "6"); });
  const auto dead4 = loopback_entry(AF_INET, dead_listener4.port());
  const auto dead6 = loopback_entry(AF_INET6, dead_listener6.port());
  const auto good4 = loopback_entry(AF_INET, live4.port());
  const auto good6 = loopback_entry(AF_INET6, live6.port());
  std::vector<net::AddressEntry> thirty(29, dead4);
  thirty.push_back(good4);
  const struct {
    const char* name;
    const char* preference;  // "": the default
    std::vector<net::AddressEntry> lookup;
    const char* answered_by;
    int staggers;  // before the live address's attempt starts
  } cases[] = {
      {"two IPv4, the first dead", "", {dead4, good4}, "4", 1},
      {"thirty IPv4, only the last alive", "", thirty, "4", 29},
      {"the other family's first address comes second", "", {dead4, dead4, dead4, good6}, "6", 1},
      {"IPv6 preferred", "dual-v6first", {good4, dead6}, "4", 1},
      {"IPv4 only", "ipv4", {good6, dead4, good4}, "4", 1},
      {"IPv6 only", "ipv6", {good4, dead6, dead6, good6}, "6", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::env_set("TIRSANO_NET_PREFERENCE", c.preference);
    inject_lookup("cloud.test", c.lookup);
    const auto t0 = clock_type::now();
    EXPECT_EQ(post_json_happy_eyeballs("http://cloud.test/session", {}, 10).body, c.answered_by);
    const double elapsed = seconds_since(t0);
    EXPECT_GE(elapsed, 0.25 * c.staggers - 0.01);
    EXPECT_LT(elapsed, 0.25 * c.staggers + 1.5);  // with slack for a loaded machine
  }
}

TEST_F(NetClientTest, AFailureOnTheWinningSocketIsNotRetriedElsewhere) {
  LoopbackHttpServer plain4(AF_INET, [](const std::string&) { return http_answer(200, "OK", "{}"); });
  LoopbackHttpServer tls6(AF_INET6, [](const std::string&) { return http_answer(200, "OK", "{}"); }, true);
  inject_lookup("localhost", {loopback_entry(AF_INET, plain4.port()), loopback_entry(AF_INET6, tls6.port())});
  EXPECT_THROW(post_json_happy_eyeballs("https://localhost/", {}, 2), NetError);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(tls6.accepted(), 0);
}

TEST_F(NetClientTest, BothFamiliesRefusedRaisesTheSecondFamilysError) {
  inject_lookup("dual.test",
                {loopback_entry(AF_INET, closed_port(AF_INET)), loopback_entry(AF_INET6, closed_port(AF_INET6))});
  auto t0 = clock_type::now();
  try {
    post_json_happy_eyeballs("http://dual.test/", {}, 5);
    FAIL() << "no error";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.error_number(), ECONNREFUSED);
    EXPECT_STREQ(e.what(), "[Errno 111] Connection refused");
  }
  EXPECT_LT(seconds_since(t0), 0.2);
}

TEST_F(NetClientTest, HangingConnectsAreBoundedByTheTimeout) {
  HangingListener hang6(AF_INET6);
  HangingListener hang4(AF_INET);
  inject_lookup("dual.test", {loopback_entry(AF_INET, hang4.port()), loopback_entry(AF_INET6, hang6.port())});
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      // The second family starts 0.25 s later and still ends with the call.
      {"both families hang", "http://dual.test/"},
      {"one address hangs", "http://127.0.0.1:" + std::to_string(hang4.port()) + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = clock_type::now();
    EXPECT_THROW(post_json_happy_eyeballs(c.url, {}, 0.5), NetTimeoutError);
    const double elapsed = seconds_since(t0);
    EXPECT_GE(elapsed, 0.45);
    EXPECT_LT(elapsed, 0.8);
  }
  // More addresses than the time holds: the race gives up with the call's
  // deadline, and every attempt with it.
  inject_lookup("slow.test", std::vector<net::AddressEntry>(4, loopback_entry(AF_INET6, hang6.port())));
  const int descriptors = open_descriptors();
  const auto t0 = clock_type::now();
  try {
    post_json_happy_eyeballs("http://slow.test/", {}, 0.5);
    ADD_FAILURE() << "no error";
  } catch (const NetTimeoutError& e) {
    EXPECT_STREQ(e.what(), "Happy Eyeballs connect timed out");
  }
  const double elapsed = seconds_since(t0);
  EXPECT_GE(elapsed, 0.45);
  EXPECT_LT(elapsed, 0.8);
  EXPECT_EQ(open_descriptors(), descriptors);

  // An address that refused before the deadline came is what the call
  // reports.
  inject_lookup("slow.test", {loopback_entry(AF_INET6, closed_port(AF_INET6)), loopback_entry(AF_INET6, hang6.port())});
  try {
    post_json_happy_eyeballs("http://slow.test/", {}, 0.5);
    ADD_FAILURE() << "no error";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.error_number(), ECONNREFUSED);
  }
}

// ---- the whole exchange keeps to one deadline, and a cancel ends it --------

TEST_F(NetClientTest, TheTimeOutBoundsTheWholeExchange) {
  using std::chrono::milliseconds;
  std::string long_body(200, 'x');
  const struct {
    const char* name;
    PieceSource pieces;
    milliseconds pause;
    const char* scheme;
  } cases[] = {
      // Each piece comes well within the time-out; the answer never ends.
      {"header lines without end", endless_header_lines(), milliseconds(100), "http"},
      {"answer a byte at a time", byte_by_byte(http_answer(200, "OK", long_body)), milliseconds(20), "http"},
      {"no answer", silence(), milliseconds(0), "http"},
      {"TLS handshake unanswered", silence(), milliseconds(0), "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrippingPeer peer(AF_INET, c.pieces, c.pause);
    common::Event never_set;
    const auto t0 = clock_type::now();
    try {
      post_json_happy_eyeballs(peer.url(c.scheme), {}, 1.0, &never_set);
      ADD_FAILURE() << "no error";
    } catch (const NetTimeoutError& e) {
      EXPECT_STREQ(e.what(), "timed out");
    }
    const double elapsed = seconds_since(t0);
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 1.4);
    EXPECT_TRUE(peer.client_left(std::chrono::seconds(1)));
  }

  // A slow answer that ends in time is read as usual.
  DrippingPeer slow(AF_INET6, byte_by_byte(http_answer(200, "OK", "{\"late\": 1}")), milliseconds(10));
  common::Event never_set;
  JsonPostResult r = post_json_happy_eyeballs(slow.url(), {}, 5.0, &never_set);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"late\": 1}");
}

TEST_F(NetClientTest, ACancelEndsTheRequestAtOnce) {
  HangingListener hang6(AF_INET6);
  HangingListener hang4(AF_INET);
  inject_lookup("dual.test", {loopback_entry(AF_INET, hang4.port()), loopback_entry(AF_INET6, hang6.port())});
  DrippingPeer dripping(AF_INET, endless_header_lines(), std::chrono::milliseconds(100));
  DrippingPeer quiet(AF_INET6, silence(), std::chrono::milliseconds(0));
  const struct {
    const char* name;
    std::string url;
    DrippingPeer* peer;  // the peer that sees the client leave, if any
  } cases[] = {
      {"connect hanging", "http://127.0.0.1:" + std::to_string(hang4.port()) + "/", nullptr},
      {"race of hanging families", "http://dual.test/", nullptr},
      {"answer dripping", dripping.url(), &dripping},
      {"TLS handshake unanswered", quiet.url("https"), &quiet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Event stop;
    // Before the stopper starts: on a busy machine its sleep may begin
    // before this thread runs again.
    const auto t0 = clock_type::now();
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.set();
    });
    try {
      post_json_happy_eyeballs(c.url, {}, 10.0, &stop);
      ADD_FAILURE() << "no error";
    } catch (const NetCancelledError& e) {
      EXPECT_STREQ(e.what(), "request cancelled");
    }
    const double elapsed = seconds_since(t0);
    stopper.join();
    EXPECT_GE(elapsed, 0.29);
    // Far below the 10 s limit, with slack for a loaded machine.
    EXPECT_LT(elapsed, 3.0);
    if (c.peer) {
      EXPECT_TRUE(c.peer->client_left(std::chrono::seconds(1)));
    }
  }

  // A stop that came first sends nothing at all.
  const int before = dripping.accepted();
  common::Event stop;
  stop.set();
  const auto t0 = clock_type::now();
  EXPECT_THROW(post_json_happy_eyeballs(dripping.url(), {}, 10.0, &stop), NetCancelledError);
  EXPECT_LT(seconds_since(t0), 1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(dripping.accepted(), before);
}

// A name lookup that hangs spends the request's own time, and a stop cuts
// it short; the request ends either way, the lookup left behind.
TEST_F(NetClientTest, AHangingNameLookupIsBoundedByTheTimeOutAndTheCancel) {
  BlockingLookup lookup([](const std::string&) { return std::vector<net::AddressEntry>{}; });
  for (const bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "time-out");
    common::Event stop;
    const auto t0 = clock_type::now();  // before the stopper's sleep can begin
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (by_cancel) stop.set();
    });
    try {
      post_json_happy_eyeballs("http://cloud.test/session", {}, by_cancel ? 10.0 : 0.5, &stop);
      ADD_FAILURE() << "no error";
    } catch (const NetCancelledError&) {
      EXPECT_TRUE(by_cancel);
    } catch (const NetTimeoutError& e) {
      EXPECT_FALSE(by_cancel);
      EXPECT_STREQ(e.what(), "timed out");
    }
    const double elapsed = seconds_since(t0);
    stopper.join();
    EXPECT_GE(elapsed, by_cancel ? 0.29 : 0.49);
    EXPECT_LT(elapsed, 2.0);  // with slack for a loaded machine
  }
  EXPECT_EQ(lookup.started(), 2);
}

TEST_F(NetClientTest, SingleFamilyPreferenceLeavesNothingToTry) {
  common::env_set("TIRSANO_NET_PREFERENCE", "ipv4");
  inject_lookup("v6only.test", {loopback_entry(AF_INET6, 1)});
  try {
    post_json_happy_eyeballs("http://v6only.test/", {}, 5);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No usable address");
  }
}

TEST_F(NetClientTest, LookupFailurePassesThrough) {
  inject_lookup("cloud.test", {});
  EXPECT_THROW(post_json_happy_eyeballs("http://name.invalid/", {}, 5), net::LookupError);
}

// ---- TLS -------------------------------------------------------------------

TEST_F(NetClientTest, HttpsVerifiesTheTestCaAndTheName) {
  LoopbackHttpServer server(AF_INET, [](const std::string&) { return http_answer(200, "OK", "{\"tls\": true}"); },
                            /*tls=*/true);
  inject_lookup("localhost", {loopback_entry(AF_INET, server.port())});
  JsonPostResult r = post_json_happy_eyeballs("https://LOCALHOST:" + std::to_string(server.port()) + "/s", {}, 5);
  EXPECT_EQ(r.body, "{\"tls\": true}");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("Host: localhost\r\n"), std::string::npos);

  // An address literal is checked against the certificate's IP entries.
  r = post_json_happy_eyeballs("https://127.0.0.1:" + std::to_string(server.port()) + "/s", {}, 5);
  EXPECT_EQ(r.status, 200);
}

TEST_F(NetClientTest, HttpsRefusesAWrongName) {
  LoopbackHttpServer server(AF_INET6, [](const std::string&) { return http_answer(200, "OK", "{}"); },
                            /*tls=*/true);
  inject_lookup("wrong.test", {loopback_entry(AF_INET6, server.port())});
  try {
    post_json_happy_eyeballs("https://wrong.test:" + std::to_string(server.port()) + "/s", {}, 5);
    FAIL() << "no error";
  } catch (const TlsError& e) {
    EXPECT_NE(std::string(e.what()).find("hostname mismatch"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NetClientTest, HttpsRefusesAPlainHttpPeer) {
  LoopbackHttpServer server(AF_INET, [](const std::string&) { return http_answer(200, "OK", "{}"); });
  EXPECT_THROW(post_json_happy_eyeballs("https://127.0.0.1:" + std::to_string(server.port()) + "/s", {}, 2),
               NetError);
}

}  // namespace
}  // namespace tirsano::cloud
