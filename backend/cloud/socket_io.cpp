#include "cloud/socket_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cloud/net_errors.h"
#include "common/regular_file.h"
#include "net/connect_race.h"

namespace tirsano::cloud {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

SocketError::SocketError(int err)
    : NetError("[Errno " + std::to_string(err) + "] " + std::strerror(err)), errno_(err) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void _close_quietly(Socket& sock) noexcept { sock.close(); }

void check_limit(const net::IoLimit& limit) {
  if (limit.cancelled()) throw NetCancelledError();
  if (limit.expired()) throw NetTimeoutError("timed out");
}

void wait_ready(int fd, bool for_write, const net::IoLimit& limit) {
  while (true) {
    check_limit(limit);
    pollfd p[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                   {limit.cancel ? limit.cancel->fd() : -1, POLLIN, 0}};
    int rc = ::poll(p, limit.cancel ? 2 : 1, limit.poll_ms());
    // Errors and hang-ups surface in the call that follows; a cancel or the
    // deadline in the check above.
    if (rc > 0 && p[0].revents != 0) return;
    if (rc < 0 && errno != EINTR) throw SocketError(errno);
  }
}

Socket connect_first(const std::vector<net::AddressEntry>& entries, const net::IoLimit& limit) {
  auto endpoints = net::tcp_endpoints(entries);
  if (endpoints.empty()) throw std::runtime_error("No usable address");
  check_limit(limit);
  error_code outcome;
  error_code last_failure;
  bool timed_out = false;
  Socket sock;
  try {
    asio::io_context io(1);
    net::ConnectRace race(io.get_executor());
    asio::steady_timer deadline(io);
    asio::posix::stream_descriptor stop_watch(io);
    race.start(std::move(endpoints), [&](const error_code& ec, asio::ip::tcp::socket winner) {
      outcome = ec;
      if (!ec) sock = Socket(winner.release());
      deadline.cancel();
      error_code ignored;
      stop_watch.cancel(ignored);
    });
    deadline.expires_at(limit.deadline);
    deadline.async_wait([&](const error_code& ec) {
      if (ec) return;
      timed_out = true;
      race.cancel();
    });
    if (limit.cancel) {
      // A copy of its own: the watch closes what it holds, once it holds it.
      common::FileDescriptor copy(::dup(limit.cancel->fd()));
      if (!copy.valid()) throw SocketError(errno);
      stop_watch.assign(copy.get());
      (void)copy.release();
      stop_watch.async_wait(asio::posix::descriptor_base::wait_read, [&](const error_code& ec) {
        if (!ec) race.cancel();
      });
    }
    io.run();
    last_failure = race.last_failure();
  } catch (const boost::system::system_error& e) {
    throw SocketError(e.code().value());
  }
  if (sock.valid()) {
    // As every socket of this client's: the waits poll() it.
    const int fd = sock.fd();
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
      throw SocketError(errno);
    return sock;
  }
  if (limit.cancelled()) throw NetCancelledError();
  if (timed_out && !last_failure) throw NetTimeoutError("Happy Eyeballs connect timed out");
  const error_code& failed = timed_out ? last_failure : outcome;
  if (failed.category() == boost::system::system_category()) throw SocketError(failed.value());
  throw NetError(failed.message());
}

void send_all(int fd, std::string_view data, const net::IoLimit& limit) {
  std::size_t off = 0;
  while (off < data.size()) {
    check_limit(limit);
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw SocketError(errno);
    wait_ready(fd, true, limit);
  }
}

std::size_t recv_some(int fd, char* buf, std::size_t len, const net::IoLimit& limit) {
  while (true) {
    check_limit(limit);
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw SocketError(errno);
    wait_ready(fd, false, limit);
  }
}

}  // namespace tirsano::cloud
