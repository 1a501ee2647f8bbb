#pragma once
// Plain TCP sockets whose every blocking step keeps to one request's limit.
#include <cstddef>
#include <string_view>
#include <vector>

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

// A connection to the first of `entries` that answers, raced as every
// connection of the process races a name's addresses (net::ConnectRace: the
// families taking turns from the first entry's, the next attempt after a
// stagger or at once when one fails), within `limit`'s deadline and cancel.
// Throws SocketError (the error of the attempt that failed last, when all
// failed or the deadline came after one did), NetTimeoutError("Happy
// Eyeballs connect timed out"), NetCancelledError, or std::runtime_error("No
// usable address") when no entry is IPv4 or IPv6. Nothing is left open but
// what it returns.
Socket connect_first(const std::vector<net::AddressEntry>& entries, const net::IoLimit& limit);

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
