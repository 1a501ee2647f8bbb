#pragma once
// What a cloud POST raises besides an invalid URL (std::invalid_argument)
// and a failed lookup (net::LookupError). Callers catch std::exception
// and show what(); none of these texts holds a token or a request body.
#include <stdexcept>
#include <string>

namespace tirsano::cloud {

class NetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A connect, a TLS step or a read or write that took longer than allowed.
class NetTimeoutError : public NetError {
 public:
  using NetError::NetError;
};

// The caller gave the request up (a stop) before it ended.
class NetCancelledError : public NetError {
 public:
  NetCancelledError() : NetError("request cancelled") {}
};

// A failed system call on a socket; `what()` reads "[Errno N] text".
class SocketError : public NetError {
 public:
  explicit SocketError(int err);
  int error_number() const { return errno_; }

 private:
  int errno_;
};

class TlsError : public NetError {
 public:
  using NetError::NetError;
};

// The peer closed before a status line, or sent an answer that cannot be read.
class HttpError : public NetError {
 public:
  using NetError::NetError;
};

}  // namespace tirsano::cloud
