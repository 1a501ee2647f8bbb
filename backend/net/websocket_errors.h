#pragma once
// What a connection's failures and its end are reported as: the error types
// every caller catches, and the close frames they carry.
#include <stdexcept>
#include <string>

namespace tirsano::net {

inline constexpr int CLOSE_NORMAL = 1000;
inline constexpr int CLOSE_GOING_AWAY = 1001;
inline constexpr int CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr int CLOSE_NO_STATUS = 1005;
inline constexpr int CLOSE_ABNORMAL = 1006;
inline constexpr int CLOSE_INVALID_PAYLOAD = 1007;
inline constexpr int CLOSE_TOO_BIG = 1009;
inline constexpr int CLOSE_INTERNAL_ERROR = 1011;

class WebSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The address is not a usable ws:// or wss:// URL.
class InvalidUri : public WebSocketError {
 public:
  using WebSocketError::WebSocketError;
};

// Opening did not finish within its time limit.
class OpenTimeout : public WebSocketError {
 public:
  OpenTimeout() : WebSocketError("timed out during opening handshake") {}
};

// The network refused or broke the opening: address lookup, TCP connect,
// TLS handshake or certificate check, the opening handshake's transport, or
// an extension answer the client cannot work with.
class ConnectFailure : public WebSocketError {
 public:
  using WebSocketError::WebSocketError;
};

// The opening was given up because its cancel event was set.
class OpenCancelled : public WebSocketError {
 public:
  OpenCancelled() : WebSocketError("opening cancelled") {}
};

// The server answered the opening handshake with an HTTP status other than
// 101 (or with a malformed upgrade).
class InvalidStatus : public WebSocketError {
 public:
  explicit InvalidStatus(int status);
  int status_code() const { return status_; }
  // 5xx and 429 mean the service is overloaded or down, not that the
  // request was wrong: the caller may try again.
  bool is_retryable() const { return status_ == 429 || status_ >= 500; }

 private:
  int status_;
};

// How a connection ended: close frames received and sent, with their codes
// (CLOSE_NO_STATUS for a frame without a code) and the received reason.
struct CloseRecord {
  bool received = false;
  int received_code = CLOSE_NO_STATUS;
  std::string received_reason;
  bool sent = false;
  int sent_code = CLOSE_NO_STATUS;
  // The peer's close frame came after ours went: it had read everything
  // sent before it.
  bool answered = false;
  // This side ended TCP with a reset: what the peer had not acknowledged
  // then never reached it.
  bool reset = false;
  // This side failed the connection for a fault in what the peer sent: its
  // own close frame says why the connection ended.
  bool failed = false;
  // Why this side ended TCP without a closing handshake, when it did so
  // on its own (the peer went silent).
  std::string ended_because;

  // Close frames both received and sent, each 1000, 1001 or without a code.
  bool is_normal() const;
  // The code sent when this side failed the connection; else the received
  // code, or 1006 when no close frame arrived.
  int code() const { return failed ? sent_code : received ? received_code : CLOSE_ABNORMAL; }
  std::string reason() const { return received && !failed ? received_reason : ended_because; }
  std::string describe() const;
};

// The connection has ended. Callers tell a normal from an abnormal close by
// the type (never by the text, which carries the peer's reason).
class ConnectionClosed : public WebSocketError {
 public:
  explicit ConnectionClosed(CloseRecord record);
  const CloseRecord& record() const { return record_; }
  int code() const { return record_.code(); }
  std::string reason() const { return record_.reason(); }

 private:
  CloseRecord record_;
};
class ConnectionClosedOK : public ConnectionClosed {
 public:
  using ConnectionClosed::ConnectionClosed;
};
class ConnectionClosedError : public ConnectionClosed {
 public:
  using ConnectionClosed::ConnectionClosed;
};

// Throws the ConnectionClosedOK or ConnectionClosedError that `record` means.
[[noreturn]] void throw_connection_closed(const CloseRecord& record);

}  // namespace tirsano::net
