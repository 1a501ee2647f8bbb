#include "net/tcp_delivery.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tirsano::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::int64_t> tags_of(const std::vector<UndeliveredMessage>& messages) {
  std::vector<std::int64_t> out;
  for (const auto& m : messages) out.push_back(m.tag);
  return out;
}

TEST(DeliveryLedger, AMessageIsDeliveredOnceItsLastByteIsAcknowledged) {
  DeliveryLedger ledger;
  // Three messages of 100 payload bytes, each with a 6-byte head.
  ledger.note_message(10, 100, 106);
  ledger.note_message(11, 100, 212);
  ledger.note_message(12, 100, 318);
  EXPECT_EQ(ledger.undelivered(), (std::vector<UndeliveredMessage>{{10, 100}, {11, 100}, {12, 100}}));
  ledger.note_acked(106);
  EXPECT_EQ(tags_of(ledger.undelivered()), (std::vector<std::int64_t>{11, 12}));
  ledger.note_acked(211);  // all but the last byte of the second
  EXPECT_EQ(tags_of(ledger.undelivered()), (std::vector<std::int64_t>{11, 12}));
  ledger.note_acked(150);  // an older reading never undoes one
  ledger.note_acked(318);
  EXPECT_TRUE(ledger.undelivered().empty());
  // Written after everything was acknowledged, and not yet acknowledged itself.
  ledger.note_message(13, 50, 374);
  EXPECT_EQ(tags_of(ledger.undelivered()), (std::vector<std::int64_t>{13}));
}

// One reading of a SilenceWatch: seconds since the first, bytes written,
// bytes acknowledged, whether the peer holds its window closed.
struct Reading {
  double at;
  std::uint64_t written;
  std::uint64_t acked;
  bool holding = false;
};

struct SilenceCase {
  const char* name;
  std::vector<Reading> readings;
  int silent_from;  // the first reading found silent; -1: none
};

std::vector<Reading> every_second(int from, int to, std::uint64_t written_from, std::uint64_t written_step,
                                  std::uint64_t acked, bool holding = false) {
  std::vector<Reading> out;
  for (int s = from; s <= to; ++s)
    out.push_back({static_cast<double>(s), written_from + written_step * static_cast<std::uint64_t>(s - from), acked,
                   holding});
  return out;
}

std::vector<Reading> joined(std::vector<Reading> a, const std::vector<Reading>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SilenceWatch, TellsASilentPeerFromASlowOne) {
  std::vector<Reading> steady;
  for (int s = 0; s <= 40; ++s) steady.push_back({double(s), 1000u * (s + 1), 1000u * s});
  std::vector<Reading> slow;  // takes 100 bytes a second of a backlog that grows by 1000
  for (int s = 0; s <= 40; ++s) slow.push_back({double(s), 1000u * (s + 1), 100u * s});
  const std::vector<SilenceCase> cases = {
      {"acknowledged as it goes", steady, -1},
      {"a slow reader: old bytes wait, yet something is acknowledged", slow, -1},
      {"nothing written", every_second(0, 40, 0, 0, 0), -1},
      {"all acknowledged, then idle", every_second(0, 40, 500, 0, 500), -1},
      // Bytes first seen at 1 s, nothing acknowledged after: silent at 16 s.
      {"a black hole", joined({{0, 500, 500}}, every_second(1, 30, 600, 640, 500)), 16},
      {"a window held closed", every_second(0, 60, 600, 0, 500, true), -1},
      // Held closed until 20 s; then probes go unanswered: 15 s later.
      {"a window held closed, then silent",
       joined(every_second(0, 20, 600, 0, 500, true), every_second(21, 40, 600, 0, 500)), 35},
      // Stopped for 45 s with everything acknowledged; what is written at
      // the wake gets the whole limit from there.
      {"a freeze, then a dead connection", joined({{0, 500, 500}}, every_second(45, 70, 600, 640, 500)), 15 + 1},
      {"a freeze, then acknowledged", joined({{0, 500, 500}}, {{45, 600, 500}, {46, 1240, 1240}, {70, 1240, 1240}}),
       -1},
      // Written before the freeze, never acknowledged: silent at the wake.
      {"a freeze with bytes unacknowledged", {{0, 600, 500}, {45, 700, 500}}, 1},
  };
  for (const auto& c : cases) {
    SilenceWatch watch(15s);
    const auto origin = Clock::now();
    int silent_from = -1;
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      const auto& r = c.readings[i];
      const auto at = origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.at));
      if (watch.silent(at, r.written, r.acked, r.holding) && silent_from < 0) silent_from = static_cast<int>(i);
    }
    EXPECT_EQ(silent_from, c.silent_from) << c.name;
  }
}

// At the close's deadline: a peer behind but acknowledging gets an orderly
// end, one that stopped taking what it is sent a reset. The last reading is taken at
// the deadline; `within` is 2 s.
TEST(SilenceWatch, TellsAPeerStillAcknowledgingAtTheClose) {
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    bool acknowledging;
  };
  const std::vector<Case> cases = {
      {"everything acknowledged", {{0, 500, 400}, {1, 900, 900}, {3, 900, 900}}, true},
      {"a slow reader still taking bytes", {{0, 500, 100}, {1, 900, 200}, {3, 900, 300}}, true},
      // Not silent, yet it takes nothing: a FIN would wait behind what it
      // never reads.
      {"a window held closed, probes answered", {{0, 500, 100}, {1, 900, 300}, {3.5, 900, 300, true}}, false},
      {"nothing acknowledged since the close began", {{0, 500, 100}, {1, 900, 300}, {3.5, 900, 300}}, false},
      {"gone long before the close", every_second(0, 10, 600, 100, 500), false},
      // Nothing to compare with: not known to acknowledge.
      {"one reading, bytes unacknowledged", {{0, 900, 300}}, false},
  };
  for (const auto& c : cases) {
    SilenceWatch watch(15s);
    const auto origin = Clock::now();
    bool acknowledging = false;
    for (const auto& r : c.readings) {
      const auto at = origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.at));
      acknowledging = watch.acknowledging(at, r.written, r.acked, r.holding, 2s);
    }
    EXPECT_EQ(acknowledging, c.acknowledging) << c.name;
  }
}

TEST(TcpState, CountsWhatThePeerAcknowledged) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  const auto before = read_tcp_state(client);
  ASSERT_TRUE(before);
  const std::string bytes(5000, 'x');
  ASSERT_EQ(::send(client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  std::optional<TcpState> after;
  for (int i = 0; i < 200; ++i) {
    after = read_tcp_state(client);
    if (after && after->bytes_acked - before->bytes_acked >= bytes.size()) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(after->bytes_acked - before->bytes_acked, bytes.size());
  EXPECT_EQ(after->packets_in_flight, 0u);
  EXPECT_EQ(after->probes_unanswered, 0);
  // An open window: the peer does not hold it closed.
  EXPECT_FALSE(peer_holds_window_closed(*after));

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(read_tcp_state(pipe_fds[0]));
  EXPECT_FALSE(read_tcp_state(-1));
  for (int fd : {pipe_fds[0], pipe_fds[1], client, server, listener}) ::close(fd);
}

// A kernel whose record ends before the bytes acknowledged (Linux before
// 4.1) gives no state: nothing would ever read as acknowledged.
TEST(TcpState, ARecordWithoutTheBytesAcknowledgedGivesNone) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(read_tcp_state(fd));
  set_tcp_info_without_bytes_acked_for_tests(true);
  EXPECT_FALSE(read_tcp_state(fd));
  set_tcp_info_without_bytes_acked_for_tests(false);
  EXPECT_TRUE(read_tcp_state(fd));
  ::close(fd);
}

TEST(TcpState, APeerHoldingItsWindowClosed) {
  TcpState state;
  state.peer_window = 0;
  EXPECT_TRUE(peer_holds_window_closed(state));
  state.probes_unanswered = 1;  // a probe it has not answered
  EXPECT_FALSE(peer_holds_window_closed(state));
  state.probes_unanswered = 0;
  state.packets_in_flight = 2;  // data of ours it has not acknowledged
  EXPECT_FALSE(peer_holds_window_closed(state));
  state.packets_in_flight = 0;
  state.peer_window = 65535;
  EXPECT_FALSE(peer_holds_window_closed(state));
  state.peer_window.reset();  // a kernel that does not say: the probes tell
  EXPECT_TRUE(peer_holds_window_closed(state));
}

}  // namespace
}  // namespace tirsano::net
