#include "engine/audio_resend.h"

#include <gtest/gtest.h>

#include "engine/file_streamer.h"
#include "engine/live_control.h"
#include "unit/support/output_capture.h"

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

// What a file run's next connection sends first: never what was read
// before the latest SEEK, whether the streamer took that seek or not yet,
// and whichever way it went.
TEST(AudioResend, AFileRunNeverSendsAgainWhatWasReadBeforeTheLatestSeek) {
  LiveControlState control("file");
  const auto tag = [](std::int64_t seeks, std::int64_t frame) { return file_chunk_tag({seeks, frame}); };
  const auto frames_of = [](const AudioResend& r) {
    std::vector<std::int64_t> out;
    for (const auto& c : r.chunks()) out.push_back(read_file_chunk_tag(c.tag).frame);
    return out;
  };
  // Played from the start, then a seek back to frame 800 and on from there.
  const Messages undelivered = {{tag(0, 16000), 640}, {tag(0, 16320), 640}, {tag(1, 800), 640}, {tag(1, 1120), 640}};
  EXPECT_EQ(frames_of(*file_resend(undelivered, 0)), (std::vector<std::int64_t>{16000, 16320}));
  EXPECT_EQ(frames_of(*file_resend(undelivered, 1)), (std::vector<std::int64_t>{800, 1120}));
  // A seek asked for and not taken yet counts already: nothing goes again.
  control.request_seek(5000);
  control.request_seek(100);
  EXPECT_EQ(control.seek_generation(), 2);
  EXPECT_TRUE(file_resend(undelivered, control.seek_generation())->chunks().empty());
  (void)control.take_seek();
  EXPECT_EQ(control.seek_generation(), 2);
  // The tag keeps the frame whole, and the count as it wraps.
  for (const std::int64_t frame : {std::int64_t{0}, std::int64_t{1} << 32, (std::int64_t{1} << 40) - 1}) {
    for (const std::int64_t seeks : {std::int64_t{0}, std::int64_t{7}, (std::int64_t{1} << 23) + 3}) {
      EXPECT_EQ(read_file_chunk_tag(tag(seeks, frame)).frame, frame);
      EXPECT_FALSE(read_before_latest_seek(tag(seeks, frame), seeks));
      EXPECT_TRUE(read_before_latest_seek(tag(seeks, frame), seeks + 1));
    }
  }
}

// The chunks a live run's store still holds go again; those it let go are
// told, and the rest still go.
TEST(AudioResend, ALiveRunSendsAgainWhatTheStoreStillHolds) {
  auto held = [](const std::vector<std::int64_t>& seqs) {
    std::vector<ResendChunk> out;
    for (const auto seq : seqs)
      if (seq >= 5) out.push_back({seq, 4, std::make_shared<const common::PcmChunk>("abcd")});
    return out;
  };
  tirsano::testing::StderrCapture captured;
  // 4 bytes a chunk, 40 bytes a second: the two let go are 0.2 s.
  const auto resend = capture_resend({{3, 4}, {4, 4}, {5, 4}, {6, 4}}, held, 40, true);
  ASSERT_EQ(resend->chunks().size(), 2u);
  EXPECT_EQ(resend->chunks()[0].tag, 5);
  EXPECT_EQ(resend->frames(2), 2);
  EXPECT_TRUE(capture_resend({{5, 4}, {6, 4}}, held, 40, true)->chunks().size() == 2);
  EXPECT_TRUE(capture_resend({{5, 4}}, nullptr, 40, false)->chunks().empty());
  EXPECT_EQ(captured.lines(),
            (std::vector<std::string>{
                "[audio] 0.2 s of captured audio never reached the provider; it is in the recording",
                "[audio] 0.1 s of captured audio never reached the provider"}));
  // With the run's teller, told with the rest of the run's loss.
  UnsentAudioTeller teller(40);
  EXPECT_EQ(capture_resend({{3, 4}, {4, 4}, {5, 4}}, held, 40, true, &teller)->chunks().size(), 1u);
  EXPECT_EQ(captured.lines().size(), 2u);
  EXPECT_EQ(teller.due(), (std::vector<std::string>{
                              "[audio] 0.2 s of captured audio never reached the provider; it is in the recording"}));
}

}  // namespace
}  // namespace tirsano::engine
