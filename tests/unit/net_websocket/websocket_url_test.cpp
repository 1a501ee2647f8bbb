#include "net/websocket_url.h"

#include <gtest/gtest.h>

namespace tirsano::net {
namespace {

struct UrlCase {
  const char* url;
  bool valid;
  bool secure = false;
  const char* host = nullptr;
  const char* port = nullptr;
  const char* target = nullptr;
  const char* host_header = nullptr;
};

TEST(WebSocketUrl, ParsesAndRefuses) {
  const UrlCase cases[] = {
      {"wss://stt-rt.example.com/transcribe-websocket", true, true, "stt-rt.example.com", "443",
       "/transcribe-websocket", "stt-rt.example.com"},
      {"ws://127.0.0.1:8765/echo?x=1#frag", true, false, "127.0.0.1", "8765", "/echo?x=1", "127.0.0.1:8765"},
      {"WS://localhost", true, false, "localhost", "80", "/", "localhost"},
      {"ws://[::1]:9000/a", true, false, "::1", "9000", "/a", "[::1]:9000"},
      {"wss://[::1]?q", true, true, "::1", "443", "/?q", "[::1]"},
      {"wss://host:443/", true, true, "host", "443", "/", "host"},
      {"ws://h/caf\xc3\xa9?x=\"<y>\"", true, false, "h", "80", "/caf%C3%A9?x=%22%3Cy%3E%22", "h"},
      {"ws://h/x HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /y", false},
      {"ws://h/x\r\nX-Injected: 1", false},
      {"ws://h/x\nX-Injected: 1", false},
      {"ws://h/a b", false},
      {"ws://h/a\x01", false},
      {"ws://h\r\nX-Injected: 1/x", false},
      {"ws://h\"x/", false},
      {"http://host/", false},
      {"ws://", false},
      {"ws://:80/", false},
      {"ws://host:0/", false},
      {"ws://host:65536/", false},
      {"ws://host:8x/", false},
      {"ws://user:secret@host/", false},
      {"ws://[::1/", false},
      {"ws://::1/", false},
      {"no scheme", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_websocket_url(c.url);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parsed->secure, c.secure);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->host_header(), c.host_header);
  }
  EXPECT_FALSE(parse_websocket_url(std::string("ws://h/a\0b", 11)));
}

}  // namespace
}  // namespace tirsano::net
