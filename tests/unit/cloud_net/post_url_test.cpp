#include "cloud/post_url.h"

#include <gtest/gtest.h>

#include "common/url_redact.h"

namespace tirsano::cloud {
namespace {

struct UrlCase {
  const char* url;
  const char* scheme;
  const char* host;
  int port;
  const char* path;
};

TEST(PostUrl, SplitsWhatTheRequestNeeds) {
  const UrlCase cases[] = {
      {"https://Cloud.Example.COM", "https", "cloud.example.com", 443, "/"},
      {"http://example.com:8080/a/b?x=1&y=2#frag", "http", "example.com", 8080, "/a/b?x=1&y=2"},
      {"//example.com/x", "https", "example.com", 443, "/x"},
      {"http://example.com:0/x", "http", "example.com", 80, "/x"},
      {"https://example.com:0/x", "https", "example.com", 443, "/x"},
      {"http://example.com/x?", "http", "example.com", 80, "/x"},
      {"http://user:secret@example.com/x", "http", "example.com", 80, "/x"},
      {"http://[::1]:9000/s", "http", "::1", 9000, "/s"},
      {"HTTP://[FE80::1]/s", "http", "fe80::1", 80, "/s"},
      {"http://example.com/a/b;params?q=1", "http", "example.com", 80, "/a/b?q=1"},
      {"http://example.com/a%20b", "http", "example.com", 80, "/a%20b"},
      {"http://example.com:/x", "http", "example.com", 80, "/x"},
      {"  http://exa\tmple.com/x\r\n", "http", "example.com", 80, "/x"},
      // Bytes outside the URL grammar are escaped on the request line.
      {"http://example.com/caf\xc3\xa9?q=\"x\"|{}", "http", "example.com", 80, "/caf%C3%A9?q=%22x%22%7C%7B%7D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    PostUrl u = parse_post_url(c.url);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }
}

TEST(PostUrl, RefusesWhatCannotBeSent) {
  using namespace std::string_literals;
  const std::pair<std::string, const char*> cases[] = {
      {"example.com/session", "Invalid URL: example.com/session"},
      {"localhost:8080/session", "Invalid URL: localhost:8080/session"},
      {"ftp://example.com/x", "Invalid URL: ftp://example.com/x"},
      {"ws://user:pw@example.com/x", "Invalid URL: ws://example.com/x"},
      {"http:///path", "Invalid URL: http:///path"},
      {"http://example.com:99999/x", "Port out of range 0-65535"},
      {"http://example.com:8o/x", "Port could not be cast to integer value as '8o'"},
      {"http://[::1/x", "Invalid IPv6 URL"},
      {"http://[not-an-address]/x", "Invalid IPv6 URL"},
      {"http://example.com/a b", "URL can't contain control characters"},
      {"http://example.com/a\0b"s, "URL can't contain control characters"},
      {"http://example.com/a\x01HTTP/1.1", "URL can't contain control characters"},
      {"http://example.com/a\x7f", "URL can't contain control characters"},
      {"http://exa\x1bmple.com/x", "URL can't contain control characters"},
      {"http://exa\"mple.com/x", "Invalid URL: http://exa\"mple.com/x"},
      {"http://b\xc3\xbc" "cher.example/x", "Invalid URL: http://b\xc3\xbc" "cher.example/x"},
  };
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    try {
      parse_post_url(url);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

// A password may hold "/", "?", "#" or "@" unencoded: all from the "//" to
// the last "@" goes, so an "@" in a path or query takes the host with it.
TEST(RedactUrlUserinfo, DropsAllFromTheSlashesToTheLastAt) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host:8443/p?q=a@b", "https://b"},
      {"https://user@host/p", "https://host/p"},
      {"//u:p@host/x", "//host/x"},
      {"https://host/p@x", "https://x"},
      {"http://user:pa/ss@proxy:8080", "http://proxy:8080"},
      {"http://u:p?w#x@proxy/p", "http://proxy/p"},
      {"no url here", "no url here"},
      {"host/a//u:p@b", "host/a//u:p@b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::redact_url_userinfo(in), out) << in;
}

}  // namespace
}  // namespace tirsano::cloud
