#include "engine/keepalive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "unit/support/output_capture.h"
#include "unit/support/ws_peer.h"

namespace tirsano::engine {
namespace {

using namespace std::chrono_literals;
using testing::StderrCapture;
using testing::WsPeer;
using Clock = std::chrono::steady_clock;

int count_lines(const std::vector<std::string>& lines, const std::string& needle) {
  int n = 0;
  for (auto& l : lines)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

TEST(SendKeepalive, StopAlreadySetSendsNothing) {
  WsPeer peer;
  auto ws = common::WebSocketConnection::connect(peer.url("/sink"));
  auto stop = std::make_shared<common::Event>();
  stop->set();
  const auto start = Clock::now();
  send_keepalive(ws, stop);
  EXPECT_LT(Clock::now() - start, 100ms);
  ws->close();
  EXPECT_TRUE(peer.events("text").empty());
}

TEST(SendKeepalive, StopInTheFirstSecondsSendsNothing) {
  WsPeer peer;
  auto ws = common::WebSocketConnection::connect(peer.url("/sink"));
  auto stop = std::make_shared<common::Event>();
  auto thread = common::start_background_thread("keepalive", [ws, stop] { send_keepalive(ws, stop); });
  std::this_thread::sleep_for(1500ms);
  stop->set();
  EXPECT_TRUE(thread->join_for(1.2s));
  ws->close();
  EXPECT_TRUE(peer.events("text").empty());
}

TEST(SendKeepalive, SendsEveryFiveSecondsUntilStopped) {
  WsPeer peer;
  StderrCapture err;
  auto ws = common::WebSocketConnection::connect(peer.url("/sink"));
  auto stop = std::make_shared<common::Event>();
  auto thread = common::start_background_thread("keepalive", [ws, stop] { send_keepalive(ws, stop); });
  std::this_thread::sleep_for(10700ms);
  stop->set();
  EXPECT_TRUE(thread->join_for(1.2s));
  std::this_thread::sleep_for(200ms);  // the peer writes its log as messages arrive
  const auto sent = peer.events("text");
  ASSERT_EQ(sent.size(), 2u);
  for (auto& m : sent) EXPECT_EQ(m["text"], R"({"type": "keepalive"})");
  const double gap = sent[1]["t"].get<double>() - sent[0]["t"].get<double>();
  EXPECT_GE(gap, 4.9);
  EXPECT_LE(gap, 5.6);
  EXPECT_EQ(count_lines(err.lines(), "Sent keepalive."), 2);
  EXPECT_TRUE(peer.events("binary").empty());
}

TEST(SendKeepalive, NormalCloseEndsQuietly) {
  WsPeer peer;
  StderrCapture err;
  auto ws = common::WebSocketConnection::connect(peer.url("/close?code=1000"));
  auto stop = std::make_shared<common::Event>();
  auto thread = common::start_background_thread("keepalive", [ws, stop] { send_keepalive(ws, stop); });
  EXPECT_TRUE(thread->join_for(7s));
  EXPECT_TRUE(err.lines().empty());
}

TEST(SendKeepalive, AbnormalCloseEndsTheThreadWithAReport) {
  WsPeer peer;
  StderrCapture err;
  auto ws = common::WebSocketConnection::connect(peer.url("/drop"));
  auto stop = std::make_shared<common::Event>();
  auto thread = common::start_background_thread("keepalive", [ws, stop] { send_keepalive(ws, stop); });
  EXPECT_TRUE(thread->join_for(7s));
  const auto lines = err.lines();
  EXPECT_EQ(count_lines(lines, "Exception in thread keepalive"), 1);
  EXPECT_EQ(count_lines(lines, "Sent keepalive."), 0);
}

}  // namespace
}  // namespace tirsano::engine
