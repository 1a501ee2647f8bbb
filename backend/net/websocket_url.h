#pragma once
// The parts of a ws:// or wss:// address that opening a connection needs.
#include <optional>
#include <string>

namespace tirsano::net {

struct WebSocketUrl {
  bool secure = false;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // always set: the scheme's default when absent
  std::string target;  // path and query, "/" at least; bytes outside the URL grammar escaped
  // The Host header value: brackets around an IPv6 literal, the port only
  // when it is not the scheme's default.
  std::string host_header() const;
};

// None for anything that is not a ws:// or wss:// address with a host, a
// valid port and no user information, or whose host or target could not go
// into the opening request as written (a space or a control character).
std::optional<WebSocketUrl> parse_websocket_url(const std::string& url);

}  // namespace tirsano::net
