#include "net/websocket_url.h"

#include <cctype>

#include "common/text.h"
#include "net/request_head.h"

namespace tirsano::net {

std::string WebSocketUrl::host_header() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (secure ? "443" : "80")) out += ":" + port;
  return out;
}

std::optional<WebSocketUrl> parse_websocket_url(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string scheme = common::to_lower(url.substr(0, scheme_end));
  WebSocketUrl out;
  if (scheme == "wss") {
    out.secure = true;
  } else if (scheme != "ws") {
    return std::nullopt;
  }
  const std::string rest = url.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, path_start);
  std::string target = path_start == std::string::npos ? "" : rest.substr(path_start);
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] == '?') target = "/" + target;
  // The target goes on the opening's request line as it is.
  auto sendable = sendable_request_target(target);
  if (!sendable) return std::nullopt;
  out.target = std::move(*sendable);
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;

  std::string port;
  if (authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos || close == 1) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    if (out.host.empty() || out.host.find(':') != std::string::npos) return std::nullopt;
  }
  if (!is_sendable_host(out.host)) return std::nullopt;
  if (port.empty()) {
    out.port = out.secure ? "443" : "80";
  } else {
    if (port.size() > 5) return std::nullopt;
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const int value = std::stoi(port);
    if (value < 1 || value > 65535) return std::nullopt;
    out.port = std::to_string(value);
  }
  return out;
}

}  // namespace tirsano::net
