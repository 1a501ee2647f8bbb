#include "net/request_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tirsano::net {
namespace {

using namespace std::string_literals;

TEST(RequestHead, HeaderValues) {
  const struct {
    std::string value;
    bool sendable;
  } cases[] = {
      {"Bearer sk-test_123.abc/+=", true},
      {"two words ~!@#$%^&*()", true},
      {"", true},
      {"k1\r\nX-Injected: 1", false},
      {"k1\nX-Injected: 1", false},
      {"k1\r", false},
      {"k\0ey"s, false},
      {"k\tey", false},
      {"k\x1f", false},
      {"k\x7f", false},
      {"cl\xc3\xa9", false},
      {"\xff", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_sendable_header_value(c.value), c.sendable) << ::testing::PrintToString(c.value);
}

TEST(RequestHead, Hosts) {
  const struct {
    std::string host;
    bool sendable;
  } cases[] = {
      {"stt-rt.example.com", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"fe80::1%25eth0", true},
      {"under_score.test", true},
      {"", false},
      {"a\r\nb", false},
      {"a b", false},
      {"a\0b"s, false},
      {"a/b", false},
      {"a\"b", false},
      {"b\xc3\xbc" "cher.de", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sendable_host(c.host), c.sendable) << ::testing::PrintToString(c.host);
}

TEST(RequestHead, RequestTargets) {
  const struct {
    std::string target;
    std::optional<std::string> sent;
  } cases[] = {
      {"/", "/"},
      {"/transcribe-websocket?a=1&b=x:y@z/~", "/transcribe-websocket?a=1&b=x:y@z/~"},
      {"/a%20b%2", "/a%20b%2"},  // escapes, and a stray '%', as written
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/q?\"<>\\^`{|}[]#", "/q?%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D%23"},
      {"/x HTTP/1.1\r\nX-Injected: 1", std::nullopt},
      {"/x\r\nHost: other", std::nullopt},
      {"/x\nY", std::nullopt},
      {"/a b", std::nullopt},
      {"/a\0b"s, std::nullopt},
      {"/a\tb", std::nullopt},
      {"/a\x7f", std::nullopt},
      {"/a\x1b", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sendable_request_target(c.target), c.sent) << ::testing::PrintToString(c.target);
}

}  // namespace
}  // namespace tirsano::net
