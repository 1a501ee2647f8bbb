#include "net/tcp_delivery.h"

#include <atomic>
#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/output.h"

namespace tirsano::net {
namespace {

std::atomic<bool> record_without_bytes_acked{false};
std::atomic<bool> unreported_told{false};

}  // namespace

void set_tcp_info_without_bytes_acked_for_tests(bool without) {
  record_without_bytes_acked = without;
  unreported_told = false;
}

void tell_acknowledgements_unreported() {
  if (unreported_told.exchange(true)) return;
  common::write_stderr_line(
      "[warn] This system's TCP does not report what the provider acknowledged: audio a dropped connection never "
      "delivered is not sent again, and a provider gone silent is noticed only when TCP gives up");
}

std::optional<TcpState> read_tcp_state(int fd) {
  tcp_info info{};
  socklen_t length = record_without_bytes_acked ? offsetof(tcp_info, tcpi_bytes_acked) : sizeof(info);
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // An older kernel fills less of the record; what it leaves out is unknown.
  const auto has = [length](std::size_t end) { return static_cast<std::size_t>(length) >= end; };
  if (!has(offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))) return std::nullopt;
  TcpState state;
  state.bytes_acked = info.tcpi_bytes_acked;
  state.packets_in_flight = info.tcpi_unacked;
  state.probes_unanswered = info.tcpi_probes;
  if (has(offsetof(tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd))) state.peer_window = info.tcpi_snd_wnd;
  return state;
}

bool peer_holds_window_closed(const TcpState& state) {
  // Nothing in flight and no probe unanswered: what waits is held back by
  // the window, and the peer answered the last probe about it.
  return state.packets_in_flight == 0 && state.probes_unanswered == 0 && state.peer_window.value_or(0) == 0;
}

void DeliveryLedger::note_message(std::int64_t tag, std::size_t size, std::uint64_t end) {
  if (end <= acked_) return;
  entries_.push_back({end, {tag, size}});
}

void DeliveryLedger::note_acked(std::uint64_t acked) {
  if (acked <= acked_) return;
  acked_ = acked;
  while (!entries_.empty() && entries_.front().end <= acked_) entries_.pop_front();
}

std::vector<UndeliveredMessage> DeliveryLedger::undelivered() const {
  std::vector<UndeliveredMessage> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.message);
  return out;
}

void SilenceWatch::note(Clock::time_point now, std::uint64_t written, std::uint64_t acked, bool holds_window_closed) {
  if (unacked_.empty() || written > unacked_.back().written) unacked_.push_back({now, written});
  while (!unacked_.empty() && unacked_.front().written <= acked) unacked_.pop_front();
  // Something new since an earlier reading; the first has nothing to compare with.
  const bool advanced = last_progress_ && acked > acked_;
  if (!last_progress_ || acked > acked_ || holds_window_closed || unacked_.empty()) last_progress_ = now;
  if (advanced || unacked_.empty()) last_acked_ = now;
  if (acked > acked_) acked_ = acked;
}

bool SilenceWatch::silent(Clock::time_point now, std::uint64_t written, std::uint64_t acked, bool holds_window_closed) {
  note(now, written, acked, holds_window_closed);
  if (unacked_.empty()) return false;
  return now - unacked_.front().at >= limit_ && now - *last_progress_ >= limit_;
}

bool SilenceWatch::acknowledging(Clock::time_point now, std::uint64_t written, std::uint64_t acked,
                                 bool holds_window_closed, Clock::duration within) {
  note(now, written, acked, holds_window_closed);
  return unacked_.empty() || (last_acked_ && now - *last_acked_ < within);
}

}  // namespace tirsano::net
