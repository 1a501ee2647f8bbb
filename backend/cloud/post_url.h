#pragma once
// Splitting the URL of a cloud POST into what the connection and the request
// line need.
#include <cstdint>
#include <string>

namespace tirsano::cloud {

struct PostUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower-cased, no brackets, no user information
  std::uint16_t port = 0;
  std::string path;    // path plus "?query" when there is one, ready to send
};

// Throws std::invalid_argument: "Invalid URL: <url without user:password>"
// when the URL has no host or a scheme other than http or https (a
// mistyped scheme must not carry a sign-in token in the clear) or a host
// that is no host name or address; the port and control-character errors
// have texts of their own. Bytes of the path outside the URL grammar are
// percent-encoded.
PostUrl parse_post_url(const std::string& url);

}  // namespace tirsano::cloud
