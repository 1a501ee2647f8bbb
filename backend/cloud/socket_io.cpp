#include "cloud/socket_io.h"

#include <cerrno>
#include <chrono>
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

void wait_ready(int fd, bool for_write, double timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(timeout > 0 ? timeout : 0));
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return;  // errors and hang-ups surface in the call that follows
    if (rc == 0) {
      if (clock::now() >= deadline) throw NetTimeoutError("timed out");
      continue;
    }
    if (errno != EINTR) throw SocketError(errno);
  }
}

Socket _connect_tcp_once(double timeout, const common::AddressEntry& addrinfo) {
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
    wait_ready(fd, true, timeout);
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

void send_all(int fd, std::string_view data, double timeout) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw SocketError(errno);
    wait_ready(fd, true, timeout);
  }
}

std::size_t recv_some(int fd, char* buf, std::size_t len, double timeout) {
  while (true) {
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw SocketError(errno);
    wait_ready(fd, false, timeout);
  }
}

}  // namespace tirsano::cloud
