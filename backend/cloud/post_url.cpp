#include "cloud/post_url.h"

#include <arpa/inet.h>
#include <stdexcept>

#include "common/text.h"
#include "common/url_redact.h"
#include "net/request_head.h"

namespace tirsano::cloud {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::uint16_t parse_port(const std::string& text) {
  if (text.empty()) return 0;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("Port could not be cast to integer value as '" + text + "'");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) throw std::invalid_argument("Port out of range 0-65535");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

PostUrl parse_post_url(const std::string& url) {
  const auto invalid = [&url]() { return std::invalid_argument("Invalid URL: " + common::redact_url_userinfo(url)); };

  // Leading blanks and control characters are ignored, and tabs and line
  // breaks anywhere are dropped, as browsers do.
  std::string rest;
  std::size_t first = 0;
  while (first < url.size() && static_cast<unsigned char>(url[first]) <= 0x20) ++first;
  for (std::size_t i = first; i < url.size(); ++i)
    if (url[i] != '\t' && url[i] != '\r' && url[i] != '\n') rest += url[i];

  std::string scheme;
  std::size_t colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 && is_alpha(rest[0])) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) ok = ok && is_scheme_char(rest[i]);
    if (ok) {
      scheme = common::to_lower(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }

  std::string netloc;
  if (rest.rfind("//", 0) == 0) {
    std::size_t end = rest.find_first_of("/?#", 2);
    if (end == std::string::npos) end = rest.size();
    netloc = rest.substr(2, end - 2);
    rest = rest.substr(end);
    const bool open = netloc.find('[') != std::string::npos;
    const bool close = netloc.find(']') != std::string::npos;
    if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
  }
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  // ";params" of the last path segment are not part of the path sent.
  if (auto semi = rest.find(';', rest.rfind('/') == std::string::npos ? 0 : rest.rfind('/'));
      semi != std::string::npos)
    rest.resize(semi);

  std::string hostinfo = netloc.substr(netloc.rfind('@') == std::string::npos ? 0 : netloc.rfind('@') + 1);
  std::string host;
  std::string port_text;
  if (auto open = hostinfo.find('['); open != std::string::npos) {
    std::string bracketed = hostinfo.substr(open + 1);
    std::size_t close = bracketed.find(']');
    host = bracketed.substr(0, close);
    std::string after = close == std::string::npos ? "" : bracketed.substr(close + 1);
    if (auto c = after.find(':'); c != std::string::npos) port_text = after.substr(c + 1);
    std::string address = host.substr(0, host.find('%'));
    in6_addr probe{};
    if (::inet_pton(AF_INET6, address.c_str(), &probe) != 1) throw std::invalid_argument("Invalid IPv6 URL");
  } else {
    std::size_t c = hostinfo.find(':');
    host = hostinfo.substr(0, c);
    if (c != std::string::npos) port_text = hostinfo.substr(c + 1);
  }
  host = common::to_lower(host);
  if (host.empty()) throw invalid();
  if (scheme.empty()) scheme = "https";
  if (scheme != "http" && scheme != "https") throw invalid();

  PostUrl out;
  out.scheme = scheme;
  out.host = host;
  out.port = parse_port(port_text);
  if (out.port == 0) out.port = scheme == "https" ? 443 : 80;
  std::string path = rest.empty() ? "/" : rest;
  if (!query.empty()) path += "?" + query;
  // The request line and the Host field go out as written: a byte that
  // could end or split them (the target's rule) is refused, and a host of
  // other bytes is none.
  const auto target = net::sendable_request_target(path);
  if (!target || !net::sendable_request_target(out.host))
    throw std::invalid_argument("URL can't contain control characters");
  if (!net::is_sendable_host(out.host)) throw invalid();
  out.path = *target;
  return out;
}

}  // namespace tirsano::cloud
