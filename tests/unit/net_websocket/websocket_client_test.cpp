#include "net/websocket_client.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "common/env.h"
#include "net/net_lookup.h"
#include "common/threads.h"
#include "unit/net_websocket/raw_ws_peer.h"
#include "unit/support/unanswered_address.h"
#include "unit/support/ws_peer.h"
#include "unit/support/elapsed.h"

namespace tirsano::net {
namespace {

using namespace std::chrono_literals;
using testing::RawPeerOptions;
using testing::RawWsPeer;
using testing::TEXT;
using testing::ws_frame;
using testing::WsPeer;
using testing::WsPeerOptions;
using Clock = std::chrono::steady_clock;

using tirsano::testing::seconds_since;

// Receives until a message arrives (the peer may need a moment).
WebSocketMessage recv_one(WebSocketConnection& ws) {
  auto message = ws.recv(5s);
  if (!message) throw std::runtime_error("no message within 5 s");
  return *message;
}

// Expects the connection to end with the given kind of close; returns it.
template <class Closed>
CloseRecord expect_closed(WebSocketConnection& ws) {
  try {
    for (int i = 0; i < 20; ++i) (void)ws.recv(1s);
  } catch (const Closed& e) {
    return e.record();
  } catch (const ConnectionClosed& e) {
    ADD_FAILURE() << "closed the other way: " << e.what();
    return e.record();
  }
  ADD_FAILURE() << "connection did not close";
  return {};
}

// A port of 127.0.0.1 with nobody listening.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

class SslCertFile {
 public:
  explicit SslCertFile(const std::string& path) { common::env_set("SSL_CERT_FILE", path); }
  ~SslCertFile() { common::env_unset("SSL_CERT_FILE"); }
};

void exchange_both_kinds(WebSocketConnection& ws) {
  ws.send_text("héllo");
  auto text = recv_one(ws);
  EXPECT_FALSE(text.binary);
  EXPECT_EQ(text.data, "héllo");
  std::string bytes(70000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ws.send_binary(bytes);
  auto binary = recv_one(ws);
  EXPECT_TRUE(binary.binary);
  EXPECT_EQ(binary.data, bytes);
}

TEST(WebSocketClient, PlainMessagesBothWaysWithDeflateAndBearer) {
  WsPeer peer;
  WebSocketOpenOptions options;
  options.bearer_token = "sk-test-123";
  auto ws = WebSocketConnection::connect(peer.url("/info"), options);
  auto info = nlohmann::json::parse(recv_one(*ws).data);
  EXPECT_EQ(info["authorization"], "Bearer sk-test-123");
  ASSERT_TRUE(info["extensions"].is_string());
  EXPECT_NE(info["extensions"].get<std::string>().find("permessage-deflate"), std::string::npos);
  exchange_both_kinds(*ws);
  ws->close();
  EXPECT_TRUE(ws->close_record()->is_normal());
  EXPECT_EQ(peer.wait_close_code(1, 5), 1000);
}

TEST(WebSocketClient, AudioGoesOutUncompressedTextStaysCompressed) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/sink"));
  const std::string text(2000, 'x');  // compresses well: the extension is in use
  std::string pcm(640, '\0');
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 13);
  ws->send_text(text);
  ws->send_binary(pcm);
  ws->close();
  const auto records = peer.wait_log([](auto& rs) { return rs.size() >= 3; }, 5);
  const auto texts = peer.events("text");
  const auto binaries = peer.events("binary");
  ASSERT_EQ(texts.size(), 1u);
  ASSERT_EQ(binaries.size(), 1u);
  EXPECT_TRUE(texts[0]["compressed"].get<bool>());
  EXPECT_FALSE(binaries[0]["compressed"].get<bool>());
  EXPECT_EQ(binaries[0]["len"], 640);
}

// A batch of `chunks` from now on, one every 20 ms.
PacedBinaryBatch paced(const std::vector<std::string>& chunks) {
  PacedBinaryBatch batch;
  for (const auto& c : chunks) batch.messages.emplace_back(c);
  batch.first_at = Clock::now();
  batch.interval = 20ms;
  return batch;
}

// A paced batch: each message at its time, `may_send` asked before each, and
// `on_sent` told of each in order.
TEST(WebSocketClient, PacedBatchKeepsItsAbsoluteSchedule) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/sink"));
  const std::vector<std::string> chunks(25, std::string(640, 'a'));
  PacedBinaryBatch batch = paced(chunks);
  batch.first_at += 50ms;
  std::vector<std::size_t> sent;
  std::vector<Clock::time_point> at;
  Clock::duration overrun{};  // what sends took past their interval
  batch.on_sent = [&](std::size_t i) {
    sent.push_back(i);
    at.push_back(Clock::now());
    std::this_thread::sleep_for(10ms);  // each send taking half its interval
    if (i < 24) overrun += std::max(Clock::duration{}, Clock::now() - at.back() - batch.interval);
  };
  EXPECT_EQ(ws->send_binary_paced(batch).sent, 25u);
  ASSERT_EQ(sent.size(), 25u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i], i);
    EXPECT_GE(at[i], batch.first_at + i * batch.interval);  // never early
  }
  // Absolute deadlines: only what sends took past their interval can make
  // the batch end late, and a wake (measured 45 ms late on two busy cores).
  // Waits of an interval each would add every send's 10 ms: 240 ms more.
  EXPECT_LT(at.back() - (batch.first_at + 24 * batch.interval), overrun + 100ms);
  (void)peer.wait_log([](auto& rs) { return rs.size() >= 26; }, 5);
  EXPECT_EQ(peer.events("binary").size(), 25u);
}

// A schedule more than 200 ms behind starts anew from now, inside a batch
// too: after a stall (here on_sent holding the connection's thread, as a
// stopped process or a sleeping machine would) the rest is paced, not sent
// at once; a shorter delay is made up for, so the batch ends on time. The
// schedule as moved is what a following batch starts from: left where the
// batch began, it would be far behind, and the next batch's first message
// would go out at once, one interval early.
TEST(WebSocketClient, PacedBatchStartsAnewWhenFarBehind) {
  constexpr std::size_t count = 30;
  const struct {
    const char* name;
    Clock::duration first_at_offset;  // from now
    Clock::duration stall;            // after message 4 was sent
    bool starts_anew;
  } cases[] = {
      {"stalled 500 ms mid-batch", 0ms, 500ms, true},
      {"the whole batch 10 s overdue", -10s, 0ms, true},
      {"stalled 120 ms: made up for", 0ms, 120ms, false},
  };
  WsPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = WebSocketConnection::connect(peer.url("/sink"));
    const std::vector<std::string> chunks(count, std::string(640, 'f'));
    PacedBinaryBatch batch = paced(chunks);
    batch.first_at += c.first_at_offset;
    std::vector<Clock::time_point> at;
    batch.on_sent = [&](std::size_t i) {
      at.push_back(Clock::now());
      if (i == 4) std::this_thread::sleep_for(c.stall);
    };
    const PacedBatchEnd end = ws->send_binary_paced(batch);
    ASSERT_EQ(end.sent, count);
    ASSERT_EQ(at.size(), count);
    // The last message went out at most 200 ms (and a write) after its time.
    EXPECT_LT(at.back() - end.next_at, 250ms);
    if (c.starts_anew) {
      // Paced from the first message after the delay; all at once would
      // take a few milliseconds.
      const std::size_t from = c.stall > 0ms ? 5 : 0;
      EXPECT_GE(at.back() - at[from], (count - 1 - from) * batch.interval - 40ms);
    } else {
      // Started anew, it would end 100 ms later; a wake on two busy cores was
      // measured 45 ms late.
      EXPECT_LT(at.back() - (batch.first_at + (count - 1) * batch.interval), 90ms);
      EXPECT_EQ(end.next_at, batch.first_at + count * batch.interval);
    }
    ws->close();
  }
}

TEST(WebSocketClient, PacedBatchEndsWhenToldOrWhenTheConnectionEnds) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/sink?close_after=3"));
  const std::vector<std::string> chunks(10, std::string(64, 'b'));
  PacedBinaryBatch batch = paced(chunks);
  int asked = 0;
  batch.may_send = [&] { return ++asked <= 2; };
  EXPECT_EQ(ws->send_binary_paced(batch).sent, 2u);  // told to stop: the rest unsent

  // The peer closes after its third message: the batch ends with the close,
  // having reported what it sent.
  std::size_t reported = 0;
  batch.may_send = nullptr;
  batch.first_at = Clock::now();
  batch.on_sent = [&](std::size_t) { ++reported; };
  EXPECT_THROW(ws->send_binary_paced(batch), ConnectionClosedOK);
  EXPECT_GE(reported, 1u);
  EXPECT_LT(reported, 10u);
  EXPECT_THROW(ws->send_binary_paced(batch), ConnectionClosedOK);
}

// A producer's queue as a pulled stream's source: message i is i + 100
// bytes long, so the peer's log shows order, loss and repeats.
struct QueueSource final : BinarySource {
  std::optional<PulledBinary> next() override {
    std::lock_guard lock(mutex);
    note_thread();
    ++asked;
    if (queue.empty()) return std::nullopt;
    under_way = std::move(queue.front());
    queue.pop_front();
    return PulledBinary{under_way.data(), under_way.size(), static_cast<std::int64_t>(under_way.size())};
  }
  void sent(const PulledBinary& message) override {
    std::lock_guard lock(mutex);
    note_thread();
    sent_tags.push_back(message.tag);
  }
  void ended() override { was_ended = true; }
  void push(int n) {
    std::lock_guard lock(mutex);
    queue.push_back(std::string(static_cast<std::size_t>(n + 100), static_cast<char>(n)));
  }
  void note_thread() { threads.insert(std::this_thread::get_id()); }

  std::mutex mutex;
  std::deque<std::string> queue;
  std::string under_way;
  std::vector<std::int64_t> sent_tags;
  std::set<std::thread::id> threads;
  int asked = 0;
  std::atomic<bool> was_ended{false};
};

// Messages go as the producer makes them, in order, each taken and reported
// on the connection's own thread (not the producer's, nor the starter's);
// the stop leaves the source alone from then on, and the connection goes
// on (the end of audio follows).
TEST(WebSocketClient, APulledStreamSendsEachMessageAsItsProducerMakesIt) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/sink"));
  QueueSource source;
  source.push(0);
  ws->start_pulling(source);
  std::thread producer([&] {
    for (int i = 1; i < 20; ++i) {
      std::this_thread::sleep_for(5ms);
      source.push(i);
      ws->wake_pulling();
    }
  });
  const auto producer_id = producer.get_id();
  producer.join();
  const auto until = Clock::now() + 5s;
  const auto sent = [&] {
    std::lock_guard lock(source.mutex);
    return source.sent_tags.size();
  };
  while (sent() < 20 && Clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(ws->stop_pulling());
  EXPECT_FALSE(source.was_ended);
  int asked;
  {
    std::lock_guard lock(source.mutex);
    asked = source.asked;
    ASSERT_EQ(source.sent_tags.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(source.sent_tags[static_cast<std::size_t>(i)], i + 100);
    EXPECT_EQ(source.threads.size(), 1u);
    EXPECT_EQ(source.threads.count(producer_id), 0u);
    EXPECT_EQ(source.threads.count(std::this_thread::get_id()), 0u);
  }
  source.push(20);
  ws->wake_pulling();
  ws->send_text("");
  (void)peer.wait_log(
      [](auto& rs) { return std::any_of(rs.begin(), rs.end(), [](auto& r) { return r["event"] == "text"; }); }, 5);
  const auto binaries = peer.events("binary");
  ASSERT_EQ(binaries.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(binaries[static_cast<std::size_t>(i)]["len"], i + 100);
  EXPECT_EQ(peer.events("text").size(), 1u);
  std::lock_guard lock(source.mutex);
  EXPECT_EQ(source.asked, asked) << "asked after the stop";
}

// The peer closes after its third message: the stream ends with the
// connection (its source told), having reported only what went out; a new
// stream on the ended connection is refused.
TEST(WebSocketClient, APulledStreamEndsWithTheConnection) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/sink?close_after=3"));
  QueueSource source;
  ws->start_pulling(source);
  for (int i = 0; i < 10 && !source.was_ended; ++i) {
    source.push(i);
    ws->wake_pulling();
    std::this_thread::sleep_for(20ms);
  }
  const auto until = Clock::now() + 5s;
  while (!source.was_ended && Clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(source.was_ended);
  EXPECT_TRUE(ws->stop_pulling());
  {
    std::lock_guard lock(source.mutex);
    EXPECT_GE(source.sent_tags.size(), 3u);
    EXPECT_LT(source.sent_tags.size(), 10u);
    for (std::size_t i = 0; i < source.sent_tags.size(); ++i)
      EXPECT_EQ(source.sent_tags[i], static_cast<std::int64_t>(i) + 100);
  }
  QueueSource another;
  EXPECT_THROW(ws->start_pulling(another), ConnectionClosedOK);
  EXPECT_FALSE(ws->stop_pulling());
}

// Tags follow messages one to one, or there are none: any other count is
// refused before anything of the batch is sent, and the connection goes on.
TEST(WebSocketClient, APacedBatchWithTagsNotOneAMessageIsRefused) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/sink"));
  const std::vector<std::string> chunks(3, std::string(64, 'c'));
  const std::vector<std::vector<std::int64_t>> mismatched = {{1, 2}, {1, 2, 3, 4}};
  for (const auto& tags : mismatched) {
    PacedBinaryBatch batch = paced(chunks);
    batch.tags = tags;
    EXPECT_THROW(ws->send_binary_paced(batch), std::invalid_argument) << tags.size() << " tags";
  }
  PacedBinaryBatch batch = paced(chunks);
  batch.tags = {1, 2, 3};
  EXPECT_EQ(ws->send_binary_paced(batch).sent, 3u);
  ws->close();
  EXPECT_EQ(peer.wait_close_code(1, 5), 1000);
  EXPECT_EQ(peer.events("binary").size(), 3u);
}

// Checkpoints run on the waiting thread while the batch goes on: each after
// its message was sent, in order; none for a message left unsent; whether the
// messages go out on time, all overdue, or one after its time.
TEST(WebSocketClient, PacedBatchRunsItsCheckpointsOnTheWaitingThread) {
  struct Case {
    const char* name;
    Clock::duration first_at_offset;  // from now
    std::size_t slow_message;         // asked for after a pause (none: 99)
  };
  const Case cases[] = {
      {"on time", 0ms, 99},
      // Overdue, but within the 200 ms the schedule may fall behind.
      {"every message overdue", -190ms, 99},
      {"a checkpoint's message held back past its time", 0ms, 4},
  };
  WsPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = WebSocketConnection::connect(peer.url("/sink"));
    const std::vector<std::string> chunks(12, std::string(64, 'c'));
    PacedBinaryBatch batch = paced(chunks);
    batch.first_at += c.first_at_offset;
    batch.checkpoints = {0, 4, 9, 11};
    std::atomic<std::size_t> sent{0};
    batch.on_sent = [&](std::size_t i) { sent = i + 1; };
    std::size_t asked = 0;
    std::atomic<bool> at_four{false};
    const auto wait_until = [](const auto& done) {
      const auto deadline = Clock::now() + 2s;
      while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      return done();
    };
    batch.may_send = [&] {
      if (asked == c.slow_message) std::this_thread::sleep_for(60ms);
      // Message 5 waits for the checkpoint of message 4 to begin: checkpoints
      // run as the batch goes, not after it. Judged by order, not by time:
      // on two busy cores the waiting thread may wait longer than the batch.
      if (asked == 5) (void)wait_until([&] { return at_four.load(); });
      return ++asked <= 10;  // messages 10 and 11 stay unsent
    };
    const auto caller = std::this_thread::get_id();
    struct Seen {
      std::size_t index;
      std::size_t sent_then;
      bool on_caller;
    };
    std::vector<Seen> seen;
    bool went_on = false;
    batch.at_checkpoint = [&](std::size_t i) {
      seen.push_back({i, sent.load(), std::this_thread::get_id() == caller});
      if (i != 4) return;
      at_four = true;
      // ... and the batch goes on while a checkpoint runs.
      went_on = wait_until([&] { return sent.load() >= 7; });
    };
    const auto begin = Clock::now();
    EXPECT_EQ(ws->send_binary_paced(batch).sent, 10u);
    EXPECT_LT(Clock::now() - begin, 2s);
    ASSERT_EQ(seen.size(), 3u);
    const std::size_t expected[] = {0, 4, 9};
    for (std::size_t k = 0; k < seen.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(seen[k].index, expected[k]);
      EXPECT_GT(seen[k].sent_then, seen[k].index);
      EXPECT_TRUE(seen[k].on_caller);
    }
    EXPECT_EQ(seen[1].sent_then, 5u);
    EXPECT_TRUE(went_on);
    ws->close();
  }
}

// A checkpoint that throws ends its batch: the exception leaves only once
// the connection's thread is done with the batch, which sends nothing more,
// whether a message was due at once or the batch was waiting for its time.
TEST(WebSocketClient, PacedBatchEndsSafelyWhenACheckpointThrows) {
  const struct {
    const char* name;
    Clock::duration first_at_offset;
    Clock::duration interval;
    std::size_t sent_at_most;  // by the time the exception leaves
  } cases[] = {
      {"waiting for the next message's time", 0ms, 300ms, 4},
      // Nothing waits for a message's time here (each send takes longer than
      // the interval): the batch must notice the stop between messages sent
      // back to back.
      {"every message overdue", -150ms, 1ms, 10},
  };
  WsPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = WebSocketConnection::connect(peer.url("/sink"));
    const std::vector<std::string> chunks(40, std::string(64, 'd'));
    PacedBinaryBatch batch = paced(chunks);
    batch.first_at += c.first_at_offset;
    batch.interval = c.interval;
    batch.checkpoints = {0, 20};
    std::atomic<std::size_t> sent{0};
    batch.on_sent = [&](std::size_t i) { sent = i + 1; };
    // The second message waits for the throw, so the batch is still under
    // way when it comes; the later ones are slow to go out, so the whole
    // batch would take almost 400 ms that a stop need not wait for.
    common::Event thrown;
    batch.may_send = [&] {
      if (sent.load() == 1) {
        (void)thrown.wait(10s);
      } else if (sent.load() > 1) {
        std::this_thread::sleep_for(10ms);
      }
      return true;
    };
    batch.at_checkpoint = [&](std::size_t) {
      thrown.set();
      throw std::runtime_error("checkpoint failed");
    };
    const auto begin = Clock::now();
    try {
      (void)ws->send_binary_paced(batch);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "checkpoint failed");
    }
    // Not at the batch's end (12 s away when waiting).
    EXPECT_LT(Clock::now() - begin, 2s);
    const std::size_t at_throw = sent.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent.load(), at_throw);
    EXPECT_GE(at_throw, 1u);
    EXPECT_LE(at_throw, c.sent_at_most);
    // The connection goes on.
    batch.checkpoints.clear();
    batch.may_send = nullptr;
    batch.first_at = Clock::now();
    batch.interval = 1ms;
    EXPECT_EQ(ws->send_binary_paced(batch).sent, chunks.size());
    ws->close();
  }
}

// Messages from the peer are read as they arrive while a paced batch waits
// for its messages' times: a burst is taken in at once, not one message
// per paced message.
TEST(WebSocketClient, ReadsGoOnWhileAPacedBatchWaits) {
  constexpr int count = 300;
  std::vector<std::string> burst;
  for (int i = 0; i < count; ++i) burst.push_back(ws_frame(TEXT, "m" + std::to_string(i)));
  RawPeerOptions options;
  options.script_delay = 300ms;  // the batch is under way by then
  RawWsPeer peer(burst, options);
  auto ws = WebSocketConnection::connect(peer.url());
  const std::vector<std::string> chunks(150, std::string(640, 'e'));
  PacedBinaryBatch batch = paced(chunks);
  std::size_t sent = 0;
  std::thread sender([&] { sent = ws->send_binary_paced(batch).sent; });
  std::optional<Clock::time_point> first;
  int received = 0;
  while (received < count) {
    auto m = ws->recv(5s);
    if (!m) break;
    if (!first) first = Clock::now();
    EXPECT_EQ(m->data, "m" + std::to_string(received));
    ++received;
  }
  const auto all_in = Clock::now();
  sender.join();
  EXPECT_EQ(received, count);
  ASSERT_TRUE(first);
  // Reads paced with the batch would take its 3 s; the bound leaves room
  // for a loaded machine.
  EXPECT_LT(all_in - *first, 1s);
  EXPECT_EQ(sent, chunks.size());
  ws->close();
}

TEST(WebSocketClient, NoAuthorizationHeaderWithoutToken) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/info"));
  auto info = nlohmann::json::parse(recv_one(*ws).data);
  EXPECT_TRUE(info["authorization"].is_null());
}

TEST(WebSocketClient, TlsWithTestCa) {
  WsPeer peer({.tls = true});
  SslCertFile ca(peer.ca_file());
  // The certificate's DNS name, answered without asking a resolver.
  auto saved = get_lookup_function();
  set_lookup_function([](const std::string& host, const std::string& port, int family, int type, int proto,
                         int flags) {
    return system_getaddrinfo(host == "localhost" ? "127.0.0.1" : host, port, family, type, proto,
                              flags | AI_NUMERICHOST);
  });
  struct Restore {
    LookupFunction saved;
    ~Restore() { set_lookup_function(saved); }
  } restore{saved};
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto ws = WebSocketConnection::connect("wss://" + host + ":" + std::to_string(peer.port()) + "/info");
    auto info = nlohmann::json::parse(recv_one(*ws).data);
    EXPECT_NE(info["extensions"].get<std::string>().find("permessage-deflate"), std::string::npos);
    exchange_both_kinds(*ws);
    ws->close();
    EXPECT_TRUE(ws->close_record()->is_normal());
  }
}

TEST(WebSocketClient, TlsRefusesUntrustedChainAndWrongName) {
  WsPeer untrusted({.tls = true});
  EXPECT_THROW(WebSocketConnection::connect(untrusted.url("/echo")), ConnectFailure);

  WsPeer wrong_name({.tls = true, .tls_names = "DNS:provider.example"});
  SslCertFile ca(wrong_name.ca_file());
  try {
    WebSocketConnection::connect(wrong_name.url("/echo"));
    FAIL() << "a certificate for another name was accepted";
  } catch (const ConnectFailure& e) {
    EXPECT_NE(std::string(e.what()).find("TLS handshake failed"), std::string::npos) << e.what();
  }
}

TEST(WebSocketClient, Ipv6Loopback) {
  WsPeer peer({.host = "::1"});
  auto ws = WebSocketConnection::connect(peer.url("/echo"));
  exchange_both_kinds(*ws);
}

TEST(WebSocketClient, HostNamesGoThroughTheProcessLookup) {
  WsPeer peer;
  std::atomic<int> calls{0};
  auto saved = get_lookup_function();
  set_lookup_function([&](const std::string& host, const std::string& port, int family, int type, int proto,
                          int flags) {
    ++calls;
    EXPECT_EQ(host, "provider.test");
    return system_getaddrinfo("127.0.0.1", port, family, type, proto, flags);
  });
  try {
    auto ws = WebSocketConnection::connect("ws://provider.test:" + std::to_string(peer.port()) + "/echo");
    exchange_both_kinds(*ws);
  } catch (...) {
    set_lookup_function(saved);
    throw;
  }
  set_lookup_function(saved);
  EXPECT_EQ(calls.load(), 1);
}

// The process lookup answering `host` with `addresses` (IP literals, no
// name is resolved) for as long as it lives.
class FixedLookup {
 public:
  FixedLookup(std::string host, std::vector<std::pair<std::string, int>> addresses) : saved_(get_lookup_function()) {
    set_lookup_function([host = std::move(host), addresses = std::move(addresses)](
                            const std::string& name, const std::string&, int, int, int, int) {
      if (name != host) throw LookupError(EAI_NONAME, "unknown name " + name);
      std::vector<AddressEntry> out;
      for (const auto& [ip, port] : addresses) {
        AddressEntry entry;
        const auto address = boost::asio::ip::make_address(ip);
        const boost::asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        entry.family = address.is_v4() ? AF_INET : AF_INET6;
        entry.socktype = SOCK_STREAM;
        entry.protocol = IPPROTO_TCP;
        std::memcpy(&entry.addr, endpoint.data(), endpoint.size());
        entry.addrlen = static_cast<socklen_t>(endpoint.size());
        out.push_back(entry);
      }
      return out;
    });
  }
  ~FixedLookup() { set_lookup_function(saved_); }
  FixedLookup(const FixedLookup&) = delete;
  FixedLookup& operator=(const FixedLookup&) = delete;

 private:
  LookupFunction saved_;
};

// A name whose first address never answers is still reached, within a
// moment rather than the opening's whole time; a name whose every address
// refuses fails as one address does.
TEST(WebSocketClient, EveryAddressOfANameIsTried) {
  WsPeer peer;
  testing::UnansweredAddress dead("127.0.0.1", 0);
  const std::string url = "ws://provider.test:" + std::to_string(peer.port()) + "/echo";
  {
    SCOPED_TRACE("dead, then good");
    FixedLookup lookup("provider.test", {{"127.0.0.1", dead.port()}, {"127.0.0.1", peer.port()}});
    const auto start = Clock::now();
    auto ws = WebSocketConnection::connect(url);
    EXPECT_LT(seconds_since(start), 2.0);
    exchange_both_kinds(*ws);
    ws->close();
  }
  {
    SCOPED_TRACE("every address refused");
    const int port = closed_port();
    FixedLookup lookup("provider.test", {{"127.0.0.1", port}, {"::1", port}});
    try {
      WebSocketConnection::connect("ws://provider.test:" + std::to_string(port) + "/");
      ADD_FAILURE() << "opened";
    } catch (const ConnectFailure& e) {
      EXPECT_EQ(std::string(e.what()),
                "Connect call failed (provider.test, " + std::to_string(port) + "): Connection refused");
    }
  }
}

TEST(WebSocketClient, MessageLimitIsOneMebibyte) {
  WsPeer peer;
  auto exact = WebSocketConnection::connect(peer.url("/big?size=1048576"));
  EXPECT_EQ(recv_one(*exact).data.size(), 1048576u);
  exact->close();

  auto over = WebSocketConnection::connect(peer.url("/big?size=1048577"));
  auto record = expect_closed<ConnectionClosedError>(*over);
  EXPECT_TRUE(record.sent);
  EXPECT_EQ(record.sent_code, CLOSE_TOO_BIG);
  EXPECT_EQ(peer.wait_close_code(2, 5), CLOSE_TOO_BIG);
}

struct PeerCloseCase {
  const char* path;
  bool normal;
  int code;
  const char* reason;
};

TEST(WebSocketClient, NormalAndAbnormalClosesToldApart) {
  WsPeer peer;
  const PeerCloseCase cases[] = {
      {"/close?code=1000&reason=done", true, 1000, "done"},
      {"/close?code=1001", true, 1001, ""},
      {"/close?code=4000&reason=bye", false, 4000, "bye"},
      {"/close?code=1011&reason=internal", false, 1011, "internal"},
      // A reason that reads like a time-out is still a close.
      {"/close?code=1000&reason=session+timed+out", true, 1000, "session timed out"},
      {"/close?code=4001&reason=timed+out", false, 4001, "timed out"},
      {"/drop", false, 1006, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ws = WebSocketConnection::connect(peer.url(c.path));
    CloseRecord record = c.normal ? expect_closed<ConnectionClosedOK>(*ws) : expect_closed<ConnectionClosedError>(*ws);
    EXPECT_EQ(record.code(), c.code);
    EXPECT_EQ(record.reason(), c.reason);
    EXPECT_TRUE(ws->is_closed());
    // A send on the ended connection fails the same way.
    if (c.normal) {
      EXPECT_THROW(ws->send_text("late"), ConnectionClosedOK);
    } else {
      EXPECT_THROW(ws->send_binary("late"), ConnectionClosedError);
    }
    ws->close();  // harmless on an ended connection
  }
}

TEST(WebSocketClient, CloseCodesSentToThePeer) {
  WsPeer peer;
  auto normal = WebSocketConnection::connect(peer.url("/sink"));
  normal->close(CLOSE_NORMAL);
  EXPECT_TRUE(normal->close_record()->is_normal());
  EXPECT_EQ(peer.wait_close_code(1, 5), 1000);

  auto failed = WebSocketConnection::connect(peer.url("/sink"));
  failed->close(CLOSE_INTERNAL_ERROR, "sender failed");
  const auto record = *failed->close_record();
  EXPECT_FALSE(record.is_normal());
  EXPECT_EQ(record.code(), CLOSE_INTERNAL_ERROR);  // the peer's echo
  EXPECT_EQ(peer.wait_close_code(2, 5), CLOSE_INTERNAL_ERROR);
  EXPECT_THROW(failed->recv(0.1s), ConnectionClosedError);
}

TEST(WebSocketClient, CloseFromAnotherThreadEndsABlockedReceive) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/sink"));
  std::atomic<bool> closed_ok{false};
  std::atomic<double> waited{-1};
  std::thread receiver([&] {
    const auto start = Clock::now();
    try {
      (void)ws->recv(30s);
    } catch (const ConnectionClosedOK&) {
      closed_ok = true;
    } catch (...) {
    }
    waited = seconds_since(start);
  });
  std::this_thread::sleep_for(300ms);
  ws->close();
  receiver.join();
  EXPECT_TRUE(closed_ok.load());
  EXPECT_LT(waited.load(), 3.0);
}

TEST(WebSocketClient, ReceiveTimeOutIsNotAClose) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/sink"));
  const auto start = Clock::now();
  EXPECT_FALSE(ws->recv(0.3s).has_value());
  EXPECT_GE(seconds_since(start), 0.29);
  EXPECT_FALSE(ws->is_closed());
}

TEST(WebSocketClient, AWakeEventEndsABlockedReceiveWithoutClosing) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/echo"));
  common::Event wake;
  std::atomic<double> waited{-1};
  std::atomic<bool> empty{false};
  std::thread receiver([&] {
    const auto start = Clock::now();
    empty = !ws->recv(30s, &wake).has_value();
    waited = seconds_since(start);
  });
  std::this_thread::sleep_for(200ms);
  const auto set_at = Clock::now();
  wake.set();
  receiver.join();
  EXPECT_TRUE(empty.load());
  EXPECT_LT(seconds_since(set_at), 1.0);
  EXPECT_FALSE(ws->is_closed());
  // With the event set, a receive answers at once, and still hands out the
  // messages that arrive.
  const auto again = Clock::now();
  EXPECT_FALSE(ws->recv(30s, &wake).has_value());
  EXPECT_LT(seconds_since(again), 1.0);
  ws->send_text("after");
  std::optional<WebSocketMessage> echo;
  const auto sent_at = Clock::now();
  while (!echo && seconds_since(sent_at) < 10) {
    echo = ws->recv(30s, &wake);
    if (!echo) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->data, "after");
}

// Its TCP takes all, so it may only be behind: past the close's deadline it
// is read for the linger, no longer.
TEST(WebSocketClient, PeerThatNeverAnswersTheClose) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/deaf"));
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  ws->close();
  const double took = seconds_since(start);
  EXPECT_GE(took, WEBSOCKET_CLOSE_TIMEOUT_S + WEBSOCKET_CLOSE_LINGER_S - 0.5);
  EXPECT_LE(took, WEBSOCKET_CLOSE_TIMEOUT_S + WEBSOCKET_CLOSE_LINGER_S + 1.0);
  const auto record = *ws->close_record();
  EXPECT_FALSE(record.is_normal());
  EXPECT_EQ(record.code(), CLOSE_ABNORMAL);
}

TEST(WebSocketClient, PingsAnswered) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/ping"));
  EXPECT_EQ(recv_one(*ws).data, "pong-ok");
}

TEST(WebSocketClient, ConcurrentSendersKeepMessagesWhole) {
  WsPeer peer;
  auto ws = WebSocketConnection::connect(peer.url("/echo"));
  constexpr int per_thread = 150;
  auto sender = [&](char tag, bool binary) {
    for (int i = 0; i < per_thread; ++i) {
      // The index leads, in digits: a text message must stay UTF-8.
      std::string body = std::to_string(1000 + i) + std::string(100 + i * 37, tag);
      binary ? ws->send_binary(body) : ws->send_text(body);
    }
  };
  std::thread a(sender, 'a', true);
  std::thread b(sender, 'b', false);
  std::vector<WebSocketMessage> echoes;
  try {
    while (echoes.size() < 2 * per_thread) {
      auto m = ws->recv(5s);
      if (!m) break;
      echoes.push_back(std::move(*m));
    }
  } catch (const ConnectionClosed& e) {
    ADD_FAILURE() << e.what();
    for (auto& r : peer.log()) std::cerr << r.dump() << "\n";
  }
  a.join();
  b.join();
  ASSERT_EQ(echoes.size(), 2u * per_thread);
  int seen_a = 0, seen_b = 0;
  for (const auto& m : echoes) {
    const char tag = m.binary ? 'a' : 'b';
    int& seen = m.binary ? seen_a : seen_b;
    ASSERT_EQ(m.data.size(), static_cast<size_t>(104 + seen * 37)) << tag << seen;
    EXPECT_EQ(m.data.substr(0, 4), std::to_string(1000 + seen));
    EXPECT_EQ(m.data.find_first_not_of(tag, 4), std::string::npos);
    ++seen;
  }
  EXPECT_EQ(seen_a, per_thread);
  EXPECT_EQ(seen_b, per_thread);
}

TEST(WebSocketClient, RefusedHandshakeCarriesTheStatus) {
  WsPeer peer;
  const std::pair<int, bool> cases[] = {{503, true}, {500, true}, {429, true}, {403, false}, {404, false}};
  for (auto [status, retryable] : cases) {
    SCOPED_TRACE(status);
    try {
      WebSocketConnection::connect(peer.url("/reject?status=" + std::to_string(status)));
      ADD_FAILURE() << "opened";
    } catch (const InvalidStatus& e) {
      EXPECT_EQ(e.status_code(), status);
      EXPECT_EQ(e.is_retryable(), retryable);
    }
  }
}

TEST(WebSocketClient, OpeningFailures) {
  EXPECT_THROW(WebSocketConnection::connect("https://127.0.0.1/"), InvalidUri);
  EXPECT_THROW(WebSocketConnection::connect("ws://127.0.0.1:" + std::to_string(closed_port()) + "/"),
               ConnectFailure);
}

TEST(WebSocketClient, OpeningTimesOutAfterTenSeconds) {
  WsPeer peer;
  const auto start = Clock::now();
  EXPECT_THROW(WebSocketConnection::connect(peer.url("/hang")), OpenTimeout);
  const double took = seconds_since(start);
  EXPECT_GE(took, WEBSOCKET_OPEN_TIMEOUT_S - 0.5);
  EXPECT_LE(took, WEBSOCKET_OPEN_TIMEOUT_S + 1.0);
}

}  // namespace
}  // namespace tirsano::net
