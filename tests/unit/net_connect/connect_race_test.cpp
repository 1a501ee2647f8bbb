// The connect race over addresses that answer, refuse or never answer, on
// loopback: an address that never answers costs one stagger, a refusal
// none, the first to connect wins and every other attempt is closed, and a
// cancel ends the race at once.
#include "net/connect_race.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "unit/support/open_descriptors.h"
#include "unit/support/unanswered_address.h"

namespace tirsano::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using testing::open_descriptors;

// A port of `address` with nobody listening: connecting is refused.
unsigned short closed_port(const asio::ip::address& address) {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(address, 0));
  return probe.local_endpoint().port();  // free again once the probe closes
}

// Listens on 127.0.0.1 and never accepts: the kernel completes handshakes.
struct GoodAddress {
  GoodAddress() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  asio::io_context io;
  tcp::acceptor acceptor;
};

struct Outcome {
  bool done = false;
  boost::system::error_code ec;
  std::optional<tcp::endpoint> peer;
  double seconds = 0;
  int descriptors_left = 0;  // sockets the race left open beside the winner
};

Outcome race(const std::vector<tcp::endpoint>& endpoints, Clock::duration stagger,
             std::optional<Clock::duration> cancel_after = std::nullopt) {
  asio::io_context io;
  ConnectRace connect(io.get_executor(), stagger);
  asio::steady_timer canceller(io);
  const int before = open_descriptors();
  Outcome out;
  tcp::socket winner(io);
  const auto start = Clock::now();
  connect.start(endpoints, [&](const boost::system::error_code& ec, tcp::socket socket) {
    out.done = true;
    out.ec = ec;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    winner = std::move(socket);
  });
  if (cancel_after) {
    canceller.expires_after(*cancel_after);
    canceller.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) connect.cancel();
    });
  }
  while (!out.done && Clock::now() - start < 10s) io.run_one_for(100ms);
  canceller.cancel();
  io.poll();  // the closed attempts' own ends
  if (winner.is_open()) out.peer = winner.remote_endpoint();
  out.descriptors_left = open_descriptors() - before - (winner.is_open() ? 1 : 0);
  return out;
}

TEST(ConnectRace, TheFirstAddressToAnswerWins) {
  GoodAddress good;
  testing::UnansweredAddress dead_address("127.0.0.1", 0);
  const tcp::endpoint dead(asio::ip::make_address("127.0.0.1"), dead_address.port());
  const tcp::endpoint refused(asio::ip::make_address("127.0.0.1"), closed_port(good.endpoint().address()));
  const struct {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    Clock::duration stagger;
    double not_before_s;  // the staggers the good address waits for
  } cases[] = {
      {"dead, then good", {dead, good.endpoint()}, 300ms, 0.3},
      {"dead twice, then good", {dead, dead, good.endpoint()}, 200ms, 0.4},
      // A stagger far longer than the test: only the refusal starts the next.
      {"refused, then good", {refused, good.endpoint()}, 60s, 0},
      {"good, then dead", {good.endpoint(), dead}, 60s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = race(c.endpoints, c.stagger);
    ASSERT_TRUE(out.done);
    EXPECT_FALSE(out.ec) << out.ec.message();
    EXPECT_EQ(out.peer, good.endpoint());
    EXPECT_GE(out.seconds, c.not_before_s);
    EXPECT_LT(out.seconds, c.not_before_s + 3);
    EXPECT_EQ(out.descriptors_left, 0);
  }
}

// Attempts take the families in turn, the first address's family first,
// each family in the lookup's order.
TEST(ConnectRace, TheFamiliesTakeTurns) {
  auto v4 = [](const char* ip) { return tcp::endpoint(asio::ip::make_address(ip), 443); };
  auto v6 = [](const char* ip) { return tcp::endpoint(asio::ip::make_address(ip), 443); };
  const auto a4 = v4("192.0.2.1"), b4 = v4("192.0.2.2"), c4 = v4("192.0.2.3");
  const auto a6 = v6("2001:db8::1"), b6 = v6("2001:db8::2"), c6 = v6("2001:db8::3");
  const struct {
    const char* name;
    std::vector<tcp::endpoint> lookup;
    std::vector<tcp::endpoint> attempts;
  } cases[] = {
      {"none", {}, {}},
      {"one family", {a6, b6, c6}, {a6, b6, c6}},
      {"IPv6 first, IPv4 last", {a6, b6, c6, a4}, {a6, a4, b6, c6}},
      {"IPv4 first", {a4, b4, a6, b6, c6}, {a4, a6, b4, b6, c6}},
      {"already alternating", {a6, a4, b6, b4}, {a6, a4, b6, b4}},
      {"mixed", {a4, a6, b6, b4, c4, c6}, {a4, a6, b4, b6, c4, c6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interleave_families(c.lookup), c.attempts);
  }
}

// Dead IPv6 addresses ahead of a good IPv4 one cost one stagger, not one
// each: the second attempt is already of the other family.
TEST(ConnectRace, DeadAddressesOfOneFamilyDoNotHoldTheOtherBack) {
  GoodAddress good;
  testing::UnansweredAddress dead_v6("::1", 0);
  const tcp::endpoint dead(asio::ip::make_address("::1"), dead_v6.port());
  const Outcome out = race({dead, dead, dead, dead, good.endpoint()}, 500ms);
  ASSERT_TRUE(out.done);
  EXPECT_FALSE(out.ec) << out.ec.message();
  EXPECT_EQ(out.peer, good.endpoint());
  EXPECT_GE(out.seconds, 0.5);
  EXPECT_LT(out.seconds, 1.5);  // not the four staggers (2 s) of one family after another
  EXPECT_EQ(out.descriptors_left, 0);
}

TEST(ConnectRace, EveryAddressRefusedGivesTheLastError) {
  const auto v4 = asio::ip::make_address("127.0.0.1");
  const auto v6 = asio::ip::make_address("::1");
  const tcp::endpoint refused_v4(v4, closed_port(v4));
  const tcp::endpoint refused_v6(v6, closed_port(v6));
  const Outcome out = race({refused_v4, refused_v6}, 60s);
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.ec, asio::error::connection_refused) << out.ec.message();
  EXPECT_LT(out.seconds, 3);
  EXPECT_FALSE(out.peer);
  EXPECT_EQ(out.descriptors_left, 0);
}

TEST(ConnectRace, ACancelEndsTheRaceAtOnce) {
  testing::UnansweredAddress dead_address("127.0.0.1", 0);
  const tcp::endpoint dead(asio::ip::make_address("127.0.0.1"), dead_address.port());
  // One attempt under way and one started after the stagger.
  const Outcome out = race({dead, dead, dead}, 200ms, 300ms);
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.ec, asio::error::operation_aborted) << out.ec.message();
  EXPECT_GE(out.seconds, 0.3);
  EXPECT_LT(out.seconds, 1.3);
  EXPECT_EQ(out.descriptors_left, 0);
}

}  // namespace
}  // namespace tirsano::net
