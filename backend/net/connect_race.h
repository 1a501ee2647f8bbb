#pragma once
// Connecting to the first of several addresses that answers: each address
// in turn, the families taking turns, the next attempt started a moment
// after the previous one started, or at once when that one failed, so one
// address that never answers costs a moment rather than the whole wait, and
// dead addresses of one family do not hold the other back; the first to
// connect wins and the others are closed. The race has no deadline of its
// own: its owner bounds it with cancel().
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "net/net_lookup.h"

namespace tirsano::net {

// The head start each attempt gets before the next one begins.
std::chrono::steady_clock::duration connect_stagger();

// The lookup's IPv4 and IPv6 addresses, in its order; entries of other
// families are left out.
std::vector<boost::asio::ip::tcp::endpoint> tcp_endpoints(const std::vector<AddressEntry>& entries);

// The order of the attempts: IPv6 and IPv4 addresses taking turns, the
// family of the first address first, each family in the order given.
std::vector<boost::asio::ip::tcp::endpoint> interleave_families(
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// Runs on its executor's thread, as do its handlers; it must outlive them,
// so it is destroyed only once that executor's context no longer runs.
class ConnectRace {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  // The winner, or the error of the attempt that failed last when all
  // failed (operation_aborted after cancel()).
  using Done = std::function<void(const error_code&, tcp::socket)>;

  explicit ConnectRace(boost::asio::any_io_executor executor,
                       std::chrono::steady_clock::duration stagger = connect_stagger());

  // Tries `endpoints` in the order of interleave_families(); `done` is
  // called once, on the executor, never from within start() or cancel().
  void start(std::vector<tcp::endpoint> endpoints, Done done);
  // Closes every attempt; `done` then gets operation_aborted. After `done`
  // was called it does nothing.
  void cancel();
  // The error of the last attempt that failed, none while none has.
  const error_code& last_failure() const { return last_error_; }

 private:
  void start_next();
  void attempt_done(std::size_t index, const error_code& ec);
  void finish(const error_code& ec, tcp::socket winner);
  void close_attempts();

  boost::asio::any_io_executor executor_;
  std::chrono::steady_clock::duration stagger_;
  boost::asio::steady_timer stagger_timer_;
  std::vector<tcp::endpoint> endpoints_;
  std::vector<std::unique_ptr<tcp::socket>> attempts_;
  Done done_;
  std::size_t failed_ = 0;
  std::size_t generation_ = 0;  // of the stagger timer's wait
  error_code last_error_;
  bool finished_ = false;
};

}  // namespace tirsano::net
