// Which tagged messages of a connection its peer's TCP never took.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/threads.h"
#include "net/websocket_client.h"
#include "unit/net_websocket/raw_ws_peer.h"
#include "unit/support/output_capture.h"
#include "unit/support/ws_peer.h"

namespace tirsano::net {
namespace {

using namespace std::chrono_literals;
using testing::not_reading;
using testing::RawWsPeer;
using testing::silent_after_close;
using testing::StderrCapture;
using testing::WsPeer;

TEST(WebSocketDelivery, WhatThePeerTookIsNeverUndelivered) {
  for (const bool tls : {false, true}) {
    WsPeer peer({.tls = tls});
    if (tls) common::env_set("SSL_CERT_FILE", peer.ca_file());
    auto ws = WebSocketConnection::connect(peer.url("/sink"));
    const std::string pcm(640, '\x11');
    for (int i = 0; i < 30; ++i) ws->send_binary(pcm, 1000 + i);
    ws->send_binary(pcm);  // untagged: not followed
    ws->send_text("{}");
    EXPECT_FALSE(ws->undelivered());  // nothing is known before the end
    ws->close();
    if (tls) common::env_unset("SSL_CERT_FILE");
    const auto at_end = ws->take_undelivered(5s);
    EXPECT_TRUE(at_end.known);
    EXPECT_TRUE(at_end.messages.empty()) << (tls ? "wss" : "ws");
    EXPECT_EQ(peer.wait_close_code(1, 5), 1000);
    EXPECT_EQ(peer.events("binary").size(), 31u);
  }
}

TEST(WebSocketDelivery, WhatThePeersTcpNeverTookIsUndeliveredInTheOrderSent) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/deaf"));
  // The peer reads nothing: its buffers and ours fill, and the sends stop.
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const std::string block(64 * 1024, '\x22');
    try {
      for (int i = 0;; ++i) {
        ws->send_binary(block, i);
        sent = i + 1;
      }
    } catch (const ConnectionClosed&) {
    }
  });
  int seen = -1;
  for (int i = 0; i < 200 && sent.load() != seen; ++i) {
    seen = sent.load();
    std::this_thread::sleep_for(500ms);
  }
  ws->shutdown_transport();
  sender.join();
  ASSERT_GT(sent.load(), 2);

  const auto at_end = ws->take_undelivered(5s);
  ASSERT_TRUE(at_end.known);
  const auto& undelivered = at_end.messages;
  ASSERT_FALSE(undelivered.empty());
  // A tail of what was sent, in order: the peer's TCP took the first ones
  // (into its buffer), none after the first it did not take.
  const auto first = undelivered.front().tag;
  EXPECT_GT(first, 0);
  for (std::size_t i = 0; i < undelivered.size(); ++i) {
    EXPECT_EQ(undelivered[i].tag, first + static_cast<std::int64_t>(i));
    EXPECT_EQ(undelivered[i].size, 64u * 1024);
  }
  EXPECT_EQ(undelivered.back().tag, sent.load() - 1);
}

// A close the peer never answers ends at its deadline, by a reset: what the
// peer's TCP took before that is known at the end, not left to the last of
// the once-a-second readings.
TEST(WebSocketDelivery, WhatThePeersTcpTookBeforeAnUnansweredCloseIsDelivered) {
  RawWsPeer peer({}, silent_after_close());
  auto ws = WebSocketConnection::connect(peer.url());
  const std::string pcm(640, '\x44');
  for (int i = 0; i < 5; ++i) ws->send_binary(pcm, i);
  ws->close();
  // On a loaded machine the connection's thread may record the end a
  // little after close() returned: the end is waited for, never guessed.
  const auto at_end = ws->take_undelivered(10s);
  ASSERT_TRUE(at_end.known);
  EXPECT_TRUE(ws->close_record());
  EXPECT_TRUE(at_end.messages.empty());
  int binaries = 0;
  for (const auto& f : peer.client_frames()) binaries += f.opcode == testing::BINARY;
  EXPECT_EQ(binaries, 5);
}

// A write whose completion comes after the connection's end was taken (an
// end queued on the connection's thread while the write went into the
// socket, as the once-a-second reading or the close's deadline may be) is
// not taken as sent: its bytes went down with the socket. Whatever the
// caller was told went out and the peer's TCP never acknowledged is listed
// as undelivered.
TEST(WebSocketDelivery, AWriteThatCompletesAfterTheEndIsNotTakenAsSent) {
  RawWsPeer peer({}, not_reading());  // its window closes after some 32 KiB
  auto ws = WebSocketConnection::connect(peer.url());
  const std::string pcm(1024, '\x55');
  constexpr std::size_t kMessages = 200;
  constexpr std::size_t kEndAfter = 100;  // well past what the peer's window takes
  PacedBinaryBatch batch;
  batch.messages.assign(kMessages, pcm);
  for (std::size_t i = 0; i < kMessages; ++i) batch.tags.push_back(static_cast<std::int64_t>(i));
  batch.first_at = std::chrono::steady_clock::now();
  std::size_t reported = 0;
  batch.on_sent = [&](std::size_t i) {
    reported = i + 1;
    // Queued ahead of the next message's completion, which its write
    // posts right after this.
    if (i + 1 == kEndAfter) ws->shutdown_transport();
  };
  EXPECT_THROW(ws->send_binary_paced(batch), ConnectionClosed);
  ASSERT_GE(reported, kEndAfter);
  const auto undelivered = ws->take_undelivered(5s).messages;
  ASSERT_FALSE(undelivered.empty());
  EXPECT_EQ(undelivered.back().tag, static_cast<std::int64_t>(reported) - 1);
}

// close() gives up on a connection whose thread the system holds up: its
// end is then not known, which is no "everything delivered". A caller that
// gives up waiting gets every tagged message not known to be delivered,
// and a write completing after that fails, so its sender never counts it
// as sent.
TEST(WebSocketDelivery, AnEndNotKnownYetKeepsWhatIsNotKnownToBeDelivered) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/sink"));
  const std::string pcm(640, '\x66');
  constexpr std::size_t kMessages = 20;
  constexpr std::size_t kHoldAt = 9;
  PacedBinaryBatch batch;
  batch.messages.assign(kMessages, pcm);
  for (std::size_t i = 0; i < kMessages; ++i) batch.tags.push_back(static_cast<std::int64_t>(i));
  batch.first_at = std::chrono::steady_clock::now();
  common::Event held;
  common::Event release;
  std::atomic<std::size_t> reported{0};
  // Runs on the connection's thread: holding it here is the system
  // holding it up, for as long as the test needs.
  batch.on_sent = [&](std::size_t i) {
    reported = i + 1;
    if (i != kHoldAt) return;
    held.set();
    (void)release.wait(std::chrono::duration<double>(30));
  };
  std::thread sender([&] {
    try {
      (void)ws->send_binary_paced(batch);
    } catch (const ConnectionClosed&) {
    }
  });
  ASSERT_TRUE(held.wait(std::chrono::duration<double>(10)));
  ws->close();
  EXPECT_FALSE(ws->undelivered());
  const auto given_up = ws->take_undelivered(0s);
  EXPECT_FALSE(given_up.known);
  // Nothing told the connection what the peer acknowledged yet (its first
  // reading is a second away): a tail of what was written, ending with the
  // last message the sender was told went out.
  ASSERT_FALSE(given_up.messages.empty());
  EXPECT_EQ(given_up.messages.back().tag, static_cast<std::int64_t>(kHoldAt));
  for (std::size_t i = 1; i < given_up.messages.size(); ++i)
    EXPECT_EQ(given_up.messages[i].tag, given_up.messages[i - 1].tag + 1);
  release.set();
  sender.join();
  // Nothing went out as sent after the end was given up on.
  EXPECT_EQ(reported, kHoldAt + 1);
  const auto later = ws->take_undelivered(5s);
  EXPECT_TRUE(later.known);
  EXPECT_EQ(later.messages, given_up.messages);
}

// A kernel that does not report the bytes its TCP acknowledged (Linux
// before 4.1) would leave everything ever sent undelivered, and a file run
// would be sent again whole at a reconnect: no ledger is kept there, and
// the process says so once.
TEST(WebSocketDelivery, WithoutTheKernelsAcknowledgedCountNothingIsFollowed) {
  set_tcp_info_without_bytes_acked_for_tests(true);
  WsPeer peer;
  const std::string pcm(640, '\x66');
  StderrCapture captured;
  for (int conn = 1; conn <= 2; ++conn) {
    auto ws = WebSocketConnection::connect(peer.url("/sink"));
    for (int i = 0; i < 20; ++i) ws->send_binary(pcm, i);
    ws->shutdown_transport();
    for (int i = 0; i < 100 && !ws->is_closed(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ws->is_closed());
    const auto at_end = ws->undelivered();
    ASSERT_TRUE(at_end);
    EXPECT_TRUE(at_end->empty()) << "connection " << conn;
  }
  set_tcp_info_without_bytes_acked_for_tests(false);
  std::vector<std::string> told;
  for (const auto& line : captured.lines())
    if (line.find("does not report what the provider acknowledged") != std::string::npos) told.push_back(line);
  EXPECT_EQ(told.size(), 1u);
}

}  // namespace
}  // namespace tirsano::net
