#include "cloud/socket_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/net_errors.h"

namespace tirsano::cloud {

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

Socket _connect_tcp_once(const net::IoLimit& limit, const net::AddressEntry& addrinfo) {
  int fd = ::socket(addrinfo.family, addrinfo.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, addrinfo.protocol);
  if (fd < 0) throw SocketError(errno);
  Socket sock(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addrinfo.addr), addrinfo.addrlen) == 0) return sock;
  if (errno != EINPROGRESS && errno != EINTR) {
    int err = errno;
    _close_quietly(sock);
    throw SocketError(err);
  }
  try {
    wait_ready(fd, true, limit);
  } catch (...) {
    _close_quietly(sock);
    throw;
  }
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    _close_quietly(sock);
    throw SocketError(err);
  }
  return sock;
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
