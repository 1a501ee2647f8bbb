#pragma once
// What the peer's TCP has acknowledged of what a connection wrote: the
// messages it never got, so that they can go again on another connection,
// and whether the peer has gone silent (a sleep and a wake on another
// network, a NAT that forgot the connection), which TCP itself would take
// a quarter of an hour to give up on.
//
// Offsets count the bytes handed to the socket since it connected (frame
// heads and TLS records included): a message has reached the peer once the
// acknowledged count passes the offset its last byte ended at.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tirsano::net {

// The kernel's state of one TCP connection.
struct TcpState {
  std::uint64_t bytes_acked = 0;  // the kernel's count since the connection began
  std::uint32_t packets_in_flight = 0;  // sent and not yet acknowledged
  std::uint8_t probes_unanswered = 0;  // window probes since the peer last answered
  std::optional<std::uint32_t> peer_window;  // as last advertised; none where the kernel does not say
};

// None when `fd` is no TCP socket (or no longer one), or when the kernel
// does not report the bytes acknowledged (Linux before 4.1).
std::optional<TcpState> read_tcp_state(int fd);

// Says once a process, on standard error, that the kernel does not report
// what the peer acknowledged, and what that costs.
void tell_acknowledgements_unreported();

// Test seam: asks the kernel for its record only up to the bytes
// acknowledged, as an older kernel gives it (false: the whole record); and
// forgets that the lack was told.
void set_tcp_info_without_bytes_acked_for_tests(bool without);

// The peer keeps its receive window closed and answers the probes that ask
// about it: it stopped reading, it has not gone.
bool peer_holds_window_closed(const TcpState& state);

// A tagged binary message whose last byte the peer's TCP did not acknowledge.
struct UndeliveredMessage {
  std::int64_t tag = 0;
  std::size_t size = 0;  // of its payload
  bool operator==(const UndeliveredMessage&) const = default;
};

// What a connection never delivered, taken at its end. `known`: its end was
// known; otherwise the list holds everything not known to be delivered when
// the wait for the end was given up (it may hold some that arrived).
struct UndeliveredAtEnd {
  std::vector<UndeliveredMessage> messages;
  bool known = false;
};

// The tagged messages of one connection not yet known to have reached the
// peer, in the order they were written. One thread uses it.
class DeliveryLedger {
 public:
  // A message whose bytes were all handed to the socket, its count of bytes
  // written then at `end`.
  void note_message(std::int64_t tag, std::size_t size, std::uint64_t end);
  // The peer's TCP has acknowledged the first `acked` bytes.
  void note_acked(std::uint64_t acked);
  std::vector<UndeliveredMessage> undelivered() const;

 private:
  struct Entry {
    std::uint64_t end;
    UndeliveredMessage message;
  };
  std::deque<Entry> entries_;
  std::uint64_t acked_ = 0;
};

// Tells a peer gone silent from a slow one, from readings taken now and
// then. Silent: bytes first seen written `limit` ago or longer are still
// unacknowledged, and for as long nothing new was acknowledged and the peer
// did not hold its window closed. A peer that reads slowly acknowledges
// bit by bit; one that stopped reading holds its window closed; neither is
// silent. Written bytes count from the first reading that saw them, so a
// process stopped (or a machine asleep) between two readings gets the whole
// limit after it wakes. One thread uses it.
class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SilenceWatch(Clock::duration limit) : limit_(limit) {}

  // One reading: `written` bytes handed to the socket so far, `acked` of
  // them acknowledged. True once the peer is silent.
  bool silent(Clock::time_point now, std::uint64_t written, std::uint64_t acked, bool holds_window_closed);
  // One reading, as silent() takes it. True while the peer still
  // acknowledges what it is sent: nothing written waits unacknowledged, or
  // it acknowledged something new (since an earlier reading) within
  // `within`. A window held closed is
  // not silence, but it takes nothing either.
  bool acknowledging(Clock::time_point now, std::uint64_t written, std::uint64_t acked, bool holds_window_closed,
                     Clock::duration within);

 private:
  void note(Clock::time_point now, std::uint64_t written, std::uint64_t acked, bool holds_window_closed);

  struct Mark {
    Clock::time_point at;
    std::uint64_t written;
  };
  Clock::duration limit_;
  std::deque<Mark> unacked_;  // when each count of written bytes was first seen, while not acknowledged
  std::uint64_t acked_ = 0;
  std::optional<Clock::time_point> last_progress_;
  std::optional<Clock::time_point> last_acked_;  // when something new was acknowledged, or nothing waited
};

}  // namespace tirsano::net
