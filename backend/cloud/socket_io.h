#pragma once
// Plain TCP sockets whose every blocking step keeps to one request's limit.
#include <cstddef>
#include <string_view>

#include "net/io_limit.h"
#include "net/net_lookup.h"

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

// One connect to one address entry, within `limit`. Throws SocketError,
// NetTimeoutError or NetCancelledError; nothing is left open on failure.
Socket _connect_tcp_once(const net::IoLimit& limit, const net::AddressEntry& addrinfo);

// Closes when there is a socket; ignores every error.
void _close_quietly(Socket& sock) noexcept;

// Throws NetCancelledError once `limit` is cancelled, else
// NetTimeoutError("timed out") once its deadline has passed.
void check_limit(const net::IoLimit& limit);

// Waits until `fd` is readable (or writable); throws what check_limit
// throws when the limit ends the wait first.
void wait_ready(int fd, bool for_write, const net::IoLimit& limit);

// Sends everything within `limit`.
void send_all(int fd, std::string_view data, const net::IoLimit& limit);
// Reads what is there (at least one byte), or 0 at the peer's end of stream.
// Data already waiting does not outlast the limit either.
std::size_t recv_some(int fd, char* buf, std::size_t len, const net::IoLimit& limit);

}  // namespace tirsano::cloud
