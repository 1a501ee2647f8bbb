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
  auto ws = net::WebSocketConnection::connect(peer.url("/sink"));
  auto stop = std::make_shared<common::Event>();
  stop->set();
  const auto start = Clock::now();
  send_keepalive(ws, stop);
  EXPECT_LT(Clock::now() - start, 500ms);
  ws->close();
  EXPECT_TRUE(peer.events("text").empty());
}

// A keep-alive thread on a fresh connection to `path` of a loopback peer,
// with standard error captured.
struct KeepaliveRun {
  explicit KeepaliveRun(const std::string& path)
      : ws(net::WebSocketConnection::connect(peer.url(path))),
        thread(common::start_background_thread("keepalive", [ws = ws, stop = stop] { send_keepalive(ws, stop); })) {}
  ~KeepaliveRun() {
    stop->set();
    ws->close();
  }
  std::vector<nlohmann::json> texts() const {
    std::this_thread::sleep_for(200ms);  // the peer writes its log as messages arrive
    return peer.events("text");
  }

  WsPeer peer;
  StderrCapture err;
  std::shared_ptr<common::Event> stop = std::make_shared<common::Event>();
  std::shared_ptr<net::WebSocketConnection> ws;
  std::shared_ptr<common::BackgroundThread> thread;
};

TEST(SendKeepalive, StopInTheFirstSecondsSendsNothing) {
  KeepaliveRun run("/sink");
  std::this_thread::sleep_for(1500ms);
  run.stop->set();
  EXPECT_TRUE(run.thread->join_for(1.2s));
  EXPECT_TRUE(run.texts().empty());
}

TEST(SendKeepalive, StopDuringTheFifthSecondStillSendsThatMessage) {
  KeepaliveRun run("/sink");
  std::this_thread::sleep_for(4500ms);
  run.stop->set();
  EXPECT_TRUE(run.thread->join_for(1.5s));
  EXPECT_EQ(run.texts().size(), 1u);
  EXPECT_EQ(count_lines(run.err.lines(), "Sent keepalive."), 1);
}

TEST(SendKeepalive, SendsEveryFiveSecondsUntilStopped) {
  KeepaliveRun run("/sink");
  std::this_thread::sleep_for(10700ms);
  run.stop->set();
  EXPECT_TRUE(run.thread->join_for(1.2s));
  const auto sent = run.texts();
  ASSERT_EQ(sent.size(), 2u);
  for (auto& m : sent) EXPECT_EQ(m["text"], R"({"type": "keepalive"})");
  const double gap = sent[1]["t"].get<double>() - sent[0]["t"].get<double>();
  EXPECT_GE(gap, 4.9);
  EXPECT_LE(gap, 5.6);
  EXPECT_EQ(count_lines(run.err.lines(), "Sent keepalive."), 2);
  EXPECT_TRUE(run.peer.events("binary").empty());
}

TEST(SendKeepalive, NormalCloseEndsQuietly) {
  KeepaliveRun run("/close?code=1000");
  EXPECT_TRUE(run.thread->join_for(7s));
  EXPECT_TRUE(run.err.lines().empty());
}

TEST(SendKeepalive, AbnormalCloseEndsTheThreadWithAReport) {
  KeepaliveRun run("/drop");
  EXPECT_TRUE(run.thread->join_for(7s));
  const auto lines = run.err.lines();
  EXPECT_EQ(count_lines(lines, "Exception in thread keepalive"), 1);
  EXPECT_EQ(count_lines(lines, "Sent keepalive."), 0);
}

}  // namespace
}  // namespace tirsano::engine
