#include "net/connect_race.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <utility>

namespace tirsano::net {

std::chrono::steady_clock::duration connect_stagger() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(_HAPPY_EYEBALLS_DELAY_S));
}

std::vector<boost::asio::ip::tcp::endpoint> tcp_endpoints(const std::vector<AddressEntry>& entries) {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (const auto& entry : entries) {
    if (entry.family != AF_INET && entry.family != AF_INET6) continue;
    boost::asio::ip::tcp::endpoint endpoint;
    if (entry.addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), &entry.addr, entry.addrlen);
    endpoint.resize(entry.addrlen);
    endpoints.push_back(endpoint);
  }
  return endpoints;
}

std::vector<boost::asio::ip::tcp::endpoint> interleave_families(
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints) {
  if (endpoints.empty()) return {};
  const bool first_is_v6 = endpoints.front().address().is_v6();
  std::vector<boost::asio::ip::tcp::endpoint> first, other;
  for (const auto& endpoint : endpoints) {
    (endpoint.address().is_v6() == first_is_v6 ? first : other).push_back(endpoint);
  }
  std::vector<boost::asio::ip::tcp::endpoint> order;
  order.reserve(endpoints.size());
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

ConnectRace::ConnectRace(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration stagger)
    : executor_(std::move(executor)), stagger_(stagger), stagger_timer_(executor_) {}

void ConnectRace::start(std::vector<tcp::endpoint> endpoints, Done done) {
  endpoints_ = interleave_families(endpoints);
  done_ = std::move(done);
  if (endpoints_.empty()) {
    finished_ = true;
    boost::asio::post(executor_, [this] { done_(boost::asio::error::host_not_found, tcp::socket(executor_)); });
    return;
  }
  start_next();
}

void ConnectRace::cancel() {
  if (finished_) return;
  finished_ = true;
  close_attempts();
  boost::asio::post(executor_, [this] { done_(boost::asio::error::operation_aborted, tcp::socket(executor_)); });
}

void ConnectRace::start_next() {
  const std::size_t index = attempts_.size();
  auto& socket = *attempts_.emplace_back(std::make_unique<tcp::socket>(executor_));
  // A wait armed for an earlier attempt no longer counts.
  const std::size_t generation = ++generation_;
  if (attempts_.size() < endpoints_.size()) {
    stagger_timer_.expires_after(stagger_);
    stagger_timer_.async_wait([this, generation](const error_code& ec) {
      if (ec || finished_ || generation != generation_) return;
      start_next();
    });
  }
  // Opens the socket for the address's family; a failure to open comes to
  // the handler too.
  socket.async_connect(endpoints_[index], [this, index](const error_code& ec) { attempt_done(index, ec); });
}

void ConnectRace::attempt_done(std::size_t index, const error_code& ec) {
  // A loser, closed when the race ended.
  if (finished_) return;
  if (!ec) return finish(ec, std::move(*attempts_[index]));
  last_error_ = ec;
  ++failed_;
  if (attempts_.size() < endpoints_.size()) return start_next();
  if (failed_ == endpoints_.size()) finish(last_error_, tcp::socket(executor_));
}

void ConnectRace::finish(const error_code& ec, tcp::socket winner) {
  finished_ = true;
  close_attempts();
  done_(ec, std::move(winner));
}

void ConnectRace::close_attempts() {
  stagger_timer_.cancel();
  for (auto& attempt : attempts_) {
    error_code ignored;
    attempt->close(ignored);
  }
}

}  // namespace tirsano::net
