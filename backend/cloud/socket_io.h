#pragma once
// Plain TCP sockets with a time-out on every blocking step.
#include <cstddef>
#include <string_view>

#include "common/net_lookup.h"

namespace tirsano::cloud {

// Owns one socket descriptor (non-blocking, close-on-exec).
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close() noexcept;

 private:
  int fd_ = -1;
};

// One connect to one address entry, bounded by `timeout` seconds.
// Throws SocketError or NetTimeoutError; nothing is left open on failure.
Socket _connect_tcp_once(double timeout, const common::AddressEntry& addrinfo);

// Closes when there is a socket; ignores every error.
void _close_quietly(Socket& sock) noexcept;

// Waits until `fd` is readable (or writable) for at most `timeout` seconds;
// throws NetTimeoutError("timed out") when it is not.
void wait_ready(int fd, bool for_write, double timeout);

// Sends everything; each wait for the socket is bounded by `timeout`.
void send_all(int fd, std::string_view data, double timeout);
// Reads what is there (at least one byte), or 0 at the peer's end of stream.
std::size_t recv_some(int fd, char* buf, std::size_t len, double timeout);

}  // namespace tirsano::cloud
