// A provider that misbehaves at the transport level never holds the client
// for ever: the closing handshake has a deadline, a send stuck behind a peer
// that stopped reading can be failed, received messages wait in a bounded
// queue (the socket is read no further until there is room), and an opening
// can be given up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/env.h"
#include "common/threads.h"
#include "net/websocket_client.h"
#include "unit/net_websocket/raw_ws_peer.h"
#include "unit/support/blocking_lookup.h"
#include "unit/support/unanswered_address.h"
#include "unit/support/ws_peer.h"
#include "unit/support/elapsed.h"

namespace tirsano::net {
namespace {

using namespace std::chrono_literals;
using namespace tirsano::testing;
using Clock = std::chrono::steady_clock;

using tirsano::testing::seconds_since;

// Waits until the connection stops reading because its inbox is full.
bool wait_reading_paused(const WebSocketConnection& ws) {
  const auto start = Clock::now();
  while (!ws.is_reading_paused()) {
    if (seconds_since(start) > 10) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// How the connection ended, as the receives after the messages left in
// its inbox tell it: true for ConnectionClosedOK.
std::optional<bool> ended_normally(WebSocketConnection& ws) {
  try {
    for (int i = 0; i < 100; ++i) (void)ws.recv(1s);
  } catch (const ConnectionClosedOK&) {
    return true;
  } catch (const ConnectionClosedError&) {
    return false;
  }
  return std::nullopt;
}

struct CloseDeadlineCase {
  const char* name;
  std::string frame;  // what the peer sends before falling silent
  bool normal;        // how the client reports the end
  int client_code;    // the close code the client sent
};

// Once the client has answered the peer's close frame, or sent its own for
// a fault, nothing more can come that it would take: it ends TCP at once
// (after a fault, its writing, reading on until the peer ends too), however
// long the peer would keep its end open, and records the code it sent.
TEST(WebSocketDeadlines, ClosingHandshakeEndsTcpWithoutWaitingForThePeer) {
  const CloseDeadlineCase cases[] = {
      {"the peer's close, answered", ws_frame(CLOSE, close_payload(1000, "bye")), true, 1000},
      {"the peer's close without a code, answered with 1000", ws_frame(CLOSE, ""), true, 1000},
      {"the client's own close for text that is not UTF-8", ws_frame(TEXT, "caf\xe9"), false, 1007},
      {"the client's own close for a protocol fault", ws_frame(3, "x"), false, 1002},
      {"the client's own close for a bad close frame", ws_frame(CLOSE, close_payload(1000, "\xff")), false, 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWsPeer peer({c.frame}, silent_after_close());
    auto ws = WebSocketConnection::connect(peer.url());
    const auto start = Clock::now();
    std::optional<CloseRecord> record;
    bool normal = false;
    try {
      while (seconds_since(start) < 8) (void)ws->recv(1s);
    } catch (const ConnectionClosedOK& e) {
      record = e.record();
      normal = true;
    } catch (const ConnectionClosedError& e) {
      record = e.record();
    }
    const double took = seconds_since(start);
    ASSERT_TRUE(record) << "still waiting for the peer after " << took << " s";
    EXPECT_EQ(normal, c.normal) << record->describe();
    EXPECT_TRUE(record->sent) << record->describe();
    EXPECT_EQ(record->sent_code, c.client_code) << record->describe();
    // Well before the deadline, which a reset would have ended.
    EXPECT_LT(took, WEBSOCKET_CLOSE_TIMEOUT_S / 2);
    EXPECT_EQ(peer.client_close_code(), c.client_code);
    const auto tcp_end = peer.seconds_to_client_tcp_end();
    ASSERT_TRUE(tcp_end);
    EXPECT_LT(*tcp_end, WEBSOCKET_CLOSE_TIMEOUT_S / 2);
    EXPECT_FALSE(peer.client_reset_tcp());
  }
}

// After a fault the client reads on for the peer's end of TCP, but no
// longer than the close's deadline.
TEST(WebSocketDeadlines, ReadingOnAfterAFaultEndsAtTheCloseDeadline) {
  RawPeerOptions options;
  options.on_close = RawPeerOptions::OnClose::answer_past_end;
  RawWsPeer peer({ws_frame(3, "x")}, options);
  auto ws = WebSocketConnection::connect(peer.url());
  EXPECT_EQ(ended_normally(*ws), false);
  EXPECT_EQ(peer.client_close_code(), 1002);
  const auto tcp_end = peer.seconds_to_client_tcp_end();
  ASSERT_TRUE(tcp_end) << "the client never dropped TCP";
  EXPECT_GE(*tcp_end, WEBSOCKET_CLOSE_TIMEOUT_S - 0.2);
  EXPECT_LT(*tcp_end, WEBSOCKET_CLOSE_TIMEOUT_S + 1.0);
  EXPECT_TRUE(ws->is_closed());
}

// A peer that does not answer but whose TCP still takes what it is sent
// may only be behind: past the close's deadline the client reads on for the
// linger, then ends TCP in order (never a reset).
TEST(WebSocketDeadlines, OwnCloseEndsTcpWhenThePeerStaysSilent) {
  RawWsPeer peer({}, silent_after_close());
  auto ws = WebSocketConnection::connect(peer.url());
  const auto start = Clock::now();
  ws->close(CLOSE_INTERNAL_ERROR);
  const double took = seconds_since(start);
  const double bound = WEBSOCKET_CLOSE_TIMEOUT_S + WEBSOCKET_CLOSE_LINGER_S;
  EXPECT_GE(took, bound - 0.2);
  EXPECT_LT(took, bound + 0.5);
  EXPECT_TRUE(ws->is_closed());
  EXPECT_EQ(peer.client_close_code(), CLOSE_INTERNAL_ERROR);
  const auto tcp_end = peer.seconds_to_client_tcp_end();
  ASSERT_TRUE(tcp_end);
  EXPECT_GE(*tcp_end, bound - 0.2);
  EXPECT_LT(*tcp_end, bound + 0.5);
  EXPECT_FALSE(peer.client_reset_tcp());
  const auto record = ws->close_record();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->answered) << record->describe();
  EXPECT_FALSE(record->reset) << record->describe();
}

// A peer behind the client's close (it reads nothing yet, its TCP taking
// all): past the close's deadline it catches up, writes what it has, then
// answers; the client, still reading, takes it all and the close ends in
// order with the answer.
TEST(WebSocketDeadlines, APeerBehindAtTheCloseIsReadUntilItAnswers) {
  RawPeerOptions options;
  options.read_when = std::make_shared<tirsano::common::Event>();
  for (int i = 0; i < 20; ++i) options.after_close.push_back(ws_frame(TEXT, "caught up " + std::to_string(i)));
  RawWsPeer peer({}, options);
  auto ws = WebSocketConnection::connect(peer.url());
  const std::string audio(8 * 1024, 'a');
  for (int i = 0; i < 8; ++i) ws->send_binary(audio.data(), audio.size());
  const double behind_s = WEBSOCKET_CLOSE_TIMEOUT_S + 1.0;
  std::thread catch_up([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(behind_s));
    options.read_when->set();
  });
  const auto start = Clock::now();
  ws->close();
  const double took = seconds_since(start);
  catch_up.join();
  EXPECT_GE(took, behind_s - 0.2);
  EXPECT_LT(took, WEBSOCKET_CLOSE_TIMEOUT_S + WEBSOCKET_CLOSE_LINGER_S);
  EXPECT_EQ(peer.client_close_code(), CLOSE_NORMAL);
  EXPECT_FALSE(peer.client_reset_tcp());
  const auto record = ws->close_record();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->answered) << record->describe();
  EXPECT_FALSE(record->reset) << record->describe();
  EXPECT_EQ(ws->binary_bytes_sent(), 8 * audio.size());
}

// A peer that stopped taking what it is sent gets a reset at the close's
// deadline, and the record says so: what it never acknowledged is lost.
TEST(WebSocketDeadlines, APeerThatTakesNothingIsResetAtTheCloseDeadline) {
  RawWsPeer peer({}, not_reading());
  auto ws = WebSocketConnection::connect(peer.url());
  // More than the socket buffers hold: the last of it stays unacknowledged.
  const std::string audio(1024 * 1024, 'a');
  std::thread sender([&] {
    for (int i = 0; i < 64 && !ws->is_closed(); ++i) {
      try {
        ws->send_binary(audio.data(), audio.size());
      } catch (...) {
        return;
      }
    }
  });
  std::this_thread::sleep_for(500ms);
  const auto start = Clock::now();
  ws->close();
  const double took = seconds_since(start);
  sender.join();
  EXPECT_LT(took, WEBSOCKET_CLOSE_TIMEOUT_S + 1.0);
  const auto record = ws->close_record();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->answered) << record->describe();
  EXPECT_TRUE(record->reset) << record->describe();
}

// A close returns as soon as the peer settles it, however it does: with its
// close frame (at once, after more messages, while the client had stopped
// reading, or keeping TCP open after it, when the client ends TCP itself,
// over TLS without waiting for the peer's close_notify), by ending TCP, or
// with a reset. Only a silent peer costs the deadline.
TEST(WebSocketDeadlines, ACloseEndsAsSoonAsThePeerSettlesIt) {
  using OnClose = RawPeerOptions::OnClose;
  std::vector<std::string> messages;
  for (int i = 0; i < 50; ++i) messages.push_back(ws_frame(TEXT, "late " + std::to_string(i)));
  // Enough to fill the inbox, and one more that waits in TCP for the close
  // to read past. More would time the machine moving megabytes, not the
  // close: with 12 (7 MB left to read) the close took 1.8 s under the
  // sanitizers on two busy cores, against 0.15 s on idle ones.
  const std::vector<std::string> full_inbox(WEBSOCKET_INBOX_LIMIT_BYTES / WEBSOCKET_MAX_MESSAGE_BYTES + 2,
                                            ws_frame(BINARY, std::string(WEBSOCKET_MAX_MESSAGE_BYTES, 'q')));
  const struct {
    const char* name;
    std::vector<std::string> script;
    OnClose on_close;
    std::vector<std::string> after_close;
    bool normal;
    bool tls = false;
  } cases[] = {
      {"close frame", {}, OnClose::answer, {}, true},
      {"close frame, TCP kept open", {}, OnClose::answer_keep_open, {}, true},
      {"close frame, TCP kept open, over TLS", {}, OnClose::answer_keep_open, {}, true, true},
      {"messages, then the close frame", {}, OnClose::answer, messages, true},
      {"close frame, the inbox full", full_inbox, OnClose::answer, {}, true},
      {"end of TCP", {}, OnClose::end_tcp, {}, false},
      {"reset", {}, OnClose::reset, {}, false},
  };
  common::env_set("SSL_CERT_FILE", test_pki().ca_file);
  struct Restore {
    ~Restore() { common::env_unset("SSL_CERT_FILE"); }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeerOptions options;
    options.on_close = c.on_close;
    options.after_close = c.after_close;
    options.tls = c.tls;
    RawWsPeer peer(c.script, options);
    auto ws = WebSocketConnection::connect(peer.url());
    if (c.script == full_inbox) {
      ASSERT_TRUE(wait_reading_paused(*ws));
    }
    const auto start = Clock::now();
    ws->close();
    // Waiting for the peer instead would take the whole deadline; the rest
    // is slack for a busy machine.
    EXPECT_LT(seconds_since(start), WEBSOCKET_CLOSE_TIMEOUT_S * 0.75);
    ASSERT_TRUE(ws->is_closed());
    const CloseRecord record = *ws->close_record();
    EXPECT_EQ(record.is_normal(), c.normal) << record.describe();
    EXPECT_EQ(record.code(), c.normal ? CLOSE_NORMAL : CLOSE_ABNORMAL);
    EXPECT_EQ(ended_normally(*ws), c.normal);
    EXPECT_EQ(peer.client_close_code(), CLOSE_NORMAL);
    if (c.on_close == OnClose::answer_keep_open) {
      EXPECT_TRUE(peer.seconds_to_client_tcp_end());
      EXPECT_FALSE(peer.client_reset_tcp());
    }
    // A second close neither waits nor sends another close frame.
    const auto again = Clock::now();
    ws->close(CLOSE_INTERNAL_ERROR);
    EXPECT_LT(seconds_since(again), WEBSOCKET_CLOSE_TIMEOUT_S * 0.25);
    int close_frames = 0;
    for (const auto& f : peer.client_frames()) close_frames += f.opcode == CLOSE;
    EXPECT_EQ(close_frames, 1);
  }
}

// A sender blocked on a peer that reads nothing; returns how its send ended
// and when.
struct StuckSender {
  explicit StuckSender(std::shared_ptr<WebSocketConnection> ws) : ws_(std::move(ws)) {
    thread_ = std::thread([this] {
      const std::string chunk(256 * 1024, 'p');
      try {
        for (;;) {
          ws_->send_binary(chunk);
          ++sent;
        }
      } catch (const ConnectionClosedError&) {
        failed_error = true;
      } catch (const ConnectionClosed&) {
      }
      ended_at = Clock::now();
      done.set();
    });
  }
  ~StuckSender() { thread_.join(); }
  // True once no send has finished for a while.
  bool wait_stuck() {
    for (int i = 0; i < 100; ++i) {
      const int before = sent.load();
      std::this_thread::sleep_for(100ms);
      if (sent.load() == before && before > 0) return true;
    }
    return false;
  }
  std::shared_ptr<WebSocketConnection> ws_;
  std::thread thread_;
  std::atomic<int> sent{0};
  std::atomic<bool> failed_error{false};
  Clock::time_point ended_at;
  common::Event done;
};

TEST(WebSocketDeadlines, ASendStuckBehindAPeerThatStoppedReadingCanBeEnded) {
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close()" : "shutdown_transport()");
    RawWsPeer peer({}, not_reading());
    auto ws = WebSocketConnection::connect(peer.url());
    StuckSender sender(ws);
    ASSERT_TRUE(sender.wait_stuck());
    const auto start = Clock::now();
    if (by_close) {
      ws->close();  // the close frame cannot go out either
    } else {
      ws->shutdown_transport();
    }
    ASSERT_TRUE(sender.done.wait(5s)) << "the send is still stuck";
    const double limit = by_close ? WEBSOCKET_CLOSE_TIMEOUT_S + 0.7 : 0.5;
    EXPECT_LT(std::chrono::duration<double>(sender.ended_at - start).count(), limit);
    EXPECT_TRUE(sender.failed_error.load());
    EXPECT_LT(seconds_since(start), limit);
    EXPECT_TRUE(ws->is_closed());
    EXPECT_THROW(ws->send_text("late"), ConnectionClosedError);
    EXPECT_TRUE(peer.seconds_to_client_tcp_end());
  }
}

// A close asked for while a send is stuck and a read has just found a
// fault in what the peer sent: the fault's close frame goes out once the
// send is done, the peer is read until it ends TCP (no reset over what it
// still sends), the record holds the code the peer got, and the stuck send
// ends with the connection.
TEST(WebSocketDeadlines, ACloseRacingAFaultKeepsTheDrainAndTheTrueCode) {
  common::env_set("SSL_CERT_FILE", test_pki().ca_file);
  struct Restore {
    ~Restore() { common::env_unset("SSL_CERT_FILE"); }
  } restore;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    RawPeerOptions options;
    options.tls = tls;
    // The fault comes once the client's send is stuck; the peer reads again
    // only after the close was asked for. The close's time runs from the
    // fault: each step follows the one before it at once.
    options.script_when = std::make_shared<common::Event>();
    options.read_when = std::make_shared<common::Event>();
    options.on_close = RawPeerOptions::OnClose::answer_keep_open;
    RawWsPeer peer({ws_frame(BINARY, "", {}, WEBSOCKET_MAX_MESSAGE_BYTES + 1)}, options);
    auto ws = WebSocketConnection::connect(peer.url());
    StuckSender sender(ws);
    ASSERT_TRUE(sender.wait_stuck());
    options.script_when->set();
    std::this_thread::sleep_for(300ms);  // the fault's frame is in
    const auto start = Clock::now();
    std::thread reader([read = options.read_when] {
      std::this_thread::sleep_for(200ms);  // well into the close
      read->set();
    });
    ws->close(CLOSE_NORMAL);
    reader.join();
    // Within the close's bound; not cut by its deadline (no reset, below).
    EXPECT_LT(seconds_since(start), WEBSOCKET_CLOSE_TIMEOUT_S + 0.5);
    ASSERT_TRUE(sender.done.wait(5s)) << "the send is still stuck";
    const auto record = ws->close_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(peer.client_close_code(), CLOSE_TOO_BIG);
    EXPECT_TRUE(record->sent);
    EXPECT_EQ(record->sent_code, CLOSE_TOO_BIG) << record->describe();
    EXPECT_EQ(record->code(), CLOSE_TOO_BIG) << record->describe();
    EXPECT_FALSE(peer.client_reset_tcp());
    EXPECT_TRUE(peer.seconds_to_client_tcp_end());
  }
}

// The largest buffer this machine lets a TCP socket grow to, in bytes.
std::size_t tcp_buffer_max(const char* which) {
  std::ifstream limits(std::string("/proc/sys/net/ipv4/") + which);
  std::size_t least = 0, initial = 0, most = 0;
  limits >> least >> initial >> most;
  return most;
}

TEST(WebSocketDeadlines, ReceivedMessagesWaitInABoundedQueueAndNoneIsLost) {
  // Far more than the queue and both sockets' buffers can hold on this
  // machine, so the peer's writes stall.
  const std::size_t held_at_most = tcp_buffer_max("tcp_rmem") + tcp_buffer_max("tcp_wmem") +
                                   WEBSOCKET_INBOX_LIMIT_BYTES + WEBSOCKET_MAX_MESSAGE_BYTES;
  const int count = static_cast<int>(held_at_most / WEBSOCKET_MAX_MESSAGE_BYTES) + 8;
  std::vector<std::string> script;
  for (int i = 0; i < count; ++i) {
    std::string body(WEBSOCKET_MAX_MESSAGE_BYTES, static_cast<char>('a' + i % 26));
    body.replace(0, 8, std::to_string(10000000 + i));
    script.push_back(ws_frame(BINARY, body));
  }
  RawWsPeer peer(script);
  auto ws = WebSocketConnection::connect(peer.url());
  // Nobody receives: the client stops reading, and the peer's writes stall.
  std::size_t stalled_at = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = peer.script_bytes_sent();
    if (i > 5 && now == stalled_at) break;
    stalled_at = now;
  }
  EXPECT_EQ(peer.script_bytes_sent(), stalled_at);
  EXPECT_LT(stalled_at, peer.script_bytes());
  // What the client read off its socket is its queue and one message being
  // read, however large the machine lets the socket buffers grow.
  const auto read = peer.script_bytes_read_by_client();
  ASSERT_TRUE(read);
  EXPECT_GE(*read, WEBSOCKET_INBOX_LIMIT_BYTES);
  EXPECT_LE(*read, WEBSOCKET_INBOX_LIMIT_BYTES + WEBSOCKET_MAX_MESSAGE_BYTES);
  // Taking the messages lets the rest in, in order and whole.
  for (int i = 0; i < count; ++i) {
    auto m = ws->recv(5s);
    ASSERT_TRUE(m) << "message " << i << " missing";
    ASSERT_EQ(m->data.size(), WEBSOCKET_MAX_MESSAGE_BYTES);
    EXPECT_EQ(m->data.substr(0, 8), std::to_string(10000000 + i));
    EXPECT_EQ(m->data.back(), static_cast<char>('a' + i % 26));
  }
  // The peer's count follows once its last send returned.
  for (int i = 0; i < 100 && peer.script_bytes_sent() < peer.script_bytes(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer.script_bytes_sent(), peer.script_bytes());
  ws->close();
}

TEST(WebSocketDeadlines, ACloseWhileReadingIsStoppedStillEnds) {
  std::vector<std::string> script(12, ws_frame(BINARY, std::string(WEBSOCKET_MAX_MESSAGE_BYTES, 'q')));
  RawWsPeer peer(script);
  auto ws = WebSocketConnection::connect(peer.url());
  ASSERT_TRUE(wait_reading_paused(*ws));
  const auto start = Clock::now();
  ws->close();
  EXPECT_LT(seconds_since(start), WEBSOCKET_CLOSE_TIMEOUT_S + 0.7);
  EXPECT_TRUE(ws->is_closed());
  // What was taken in is still handed out, then the end.
  int received = 0;
  try {
    while (ws->recv(1s)) ++received;
  } catch (const ConnectionClosed&) {
  }
  EXPECT_GE(received, 1);
}

TEST(WebSocketDeadlines, AnOpeningIsGivenUpWhenItsCancelEventIsSet) {
  WsPeer peer;
  // A host name whose lookup hangs: the cancel ends the opening there too.
  BlockingLookup hung_lookup([](const std::string&) { return std::vector<AddressEntry>{}; });
  const std::string hung_name_url = "ws://provider.test:" + std::to_string(peer.port()) + "/echo";
  // And an address that never answers: the cancel ends the connect race.
  UnansweredAddress dead("127.0.0.1", 0);
  const std::string dead_url = "ws://127.0.0.1:" + std::to_string(dead.port()) + "/echo";
  for (const auto& [before, url] : {std::pair{true, peer.url("/hang")}, std::pair{false, peer.url("/hang")},
                                    std::pair{false, hung_name_url}, std::pair{false, dead_url}}) {
    SCOPED_TRACE(std::string(before ? "set before: " : "set during: ") + url);
    common::Event cancel;
    if (before) cancel.set();
    std::thread setter([&] {
      std::this_thread::sleep_for(300ms);
      cancel.set();
    });
    WebSocketOpenOptions options;
    options.cancel = &cancel;
    const auto start = Clock::now();
    EXPECT_THROW(WebSocketConnection::connect(url, options), OpenCancelled);
    EXPECT_LT(seconds_since(start), before ? 0.2 : 1.3);
    setter.join();
  }
  EXPECT_EQ(hung_lookup.started(), 1);
  // An event that stays unset changes nothing.
  common::Event unset;
  WebSocketOpenOptions options;
  options.cancel = &unset;
  auto ws = WebSocketConnection::connect(peer.url("/echo"), options);
  ws->send_text("still open");
  auto echo = ws->recv(5s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "still open");
}

}  // namespace
}  // namespace tirsano::net
