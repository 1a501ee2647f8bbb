#include "engine/audio_resend.h"

#include <gtest/gtest.h>

namespace tirsano::engine {
namespace {

using Messages = std::vector<net::UndeliveredMessage>;

TEST(AudioResend, WhatGoesAgainAfterTheConnectionAfterIt) {
  auto resend_of = [] {
    return std::make_unique<AudioResend>(
        std::vector<ResendChunk>{{1, 640, nullptr}, {2, 640, nullptr}, {3, 320, nullptr}});
  };
  struct Case {
    const char* name;
    std::size_t sent;  // of the resend's chunks
    Messages undelivered;  // by the connection's TCP
    Messages expected;
  };
  const std::vector<Case> cases = {
      {"all sent, all delivered", 3, {}, {}},
      {"all sent, then new chunks; the last two new ones lost", 3, {{7, 640}, {8, 640}}, {{7, 640}, {8, 640}}},
      {"all sent, the last resent one lost with what followed", 3, {{3, 320}, {4, 640}}, {{3, 320}, {4, 640}}},
      {"the connection ended after one", 1, {{1, 640}}, {{1, 640}, {2, 640}, {3, 320}}},
      {"the connection ended before any", 0, {}, {{1, 640}, {2, 640}, {3, 320}}},
      {"two sent and delivered, the third never sent", 2, {}, {{3, 320}}},
  };
  for (const auto& c : cases) {
    auto resend = resend_of();
    EXPECT_EQ(resend->bytes(), 1600);
    resend->note_sent(c.sent);
    EXPECT_EQ(resend->carried_over(c.undelivered), c.expected) << c.name;
  }
  EXPECT_EQ(AudioResend().bytes(), 0);
  EXPECT_TRUE(AudioResend().carried_over({}).empty());
}

}  // namespace
}  // namespace tirsano::engine
