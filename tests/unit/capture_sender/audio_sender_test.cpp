#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "capture/session_audio_prebuffer.h"
#include "recording/encoder_feed.h"
#include "common/output.h"
#include "unit/support/chunk_list.h"
#include "unit/support/fake_capture_devices.h"
#include "unit/support/pcm_sink_peer.h"

using namespace tirsano;
namespace fake = tirsano::testing;
using capture::SessionAudioPrebuffer;
using common::Event;
using net::WebSocketConnection;

namespace {

constexpr int kRate = 16000;
constexpr int kFrames = 160;  // 10 ms of mono 16 kHz: 320 bytes a chunk

template <typename Pred>
bool eventually(Pred pred, double timeout_s = 10) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A chunk whose samples all carry its capture number, so order, gaps and
// duplicates show in the bytes.
std::string chunk_bytes(int n, int frames = kFrames) { return fake::pcm_block(frames, 1, static_cast<std::int16_t>(n)); }

// Compares PCM without printing it: sizes and the first differing byte.
::testing::AssertionResult same_pcm(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at byte " << i;
}

// Exposes the sender's chunk lookup.
struct Prebuffer : SessionAudioPrebuffer {
  using SessionAudioPrebuffer::SessionAudioPrebuffer;
  std::optional<capture::PrebufferChunk> at_cursor(engine::AudioCursor& cursor_ref) {
    std::lock_guard lock(_mutex);
    return _chunk_at_cursor_locked(cursor_ref);
  }
};

struct Sender {
  std::shared_ptr<Event> stop = std::make_shared<Event>();
  std::shared_ptr<common::BackgroundThread> thread;
  std::shared_ptr<WebSocketConnection> ws;
};

struct SenderTest : ::testing::Test {
  std::shared_ptr<fake::FakeDeviceWorld> world = std::make_shared<fake::FakeDeviceWorld>();
  fake::PcmSinkPeer peer;
  std::shared_ptr<Prebuffer> pb;
  std::shared_ptr<fake::FakeStream> device;
  engine::AudioCursor cursor;
  std::shared_ptr<tirsano::testing::ChunkList> recording = std::make_shared<tirsano::testing::ChunkList>();
  std::string captured;  // every byte the device delivered, in order
  int fed = 0;

  void start_capture(std::optional<double> seconds = 60, int rate = kRate, int frames = kFrames) {
    world->names[0] = "Mic";
    pb = std::make_shared<Prebuffer>(0, rate, 1, seconds, frames, fake::fake_factory(world));
    cursor.reset(pb->start());
    device = world->wait_stream(0);
    ASSERT_TRUE(device);
  }
  void feed(int count, int frames = kFrames) {
    const auto target = pb->capture_tail_cursor() + count;
    for (int i = 0; i < count; ++i, ++fed) {
      captured += chunk_bytes(fed, frames);
      device->push(chunk_bytes(fed, frames));
    }
    ASSERT_TRUE(eventually([&] { return pb->capture_tail_cursor() >= target; }));
  }
  // Feeds chunks a few at a time, each few once the writer wrote all fed
  // before into `recording`: capture at a pace the writer keeps up with,
  // never more than the store holds ahead of it. The writer takes chunks a
  // step at a time.
  void feed_written(int count, int frames = kFrames) {
    const auto all_written = [&] { return recording->appended.load() == static_cast<std::size_t>(fed); };
    const int few = static_cast<int>(std::max<std::int64_t>(1, pb->max_chunks() - 1));
    for (int i = 0; i < count; i += few) {
      ASSERT_TRUE(eventually(all_written));
      feed(std::min(few, count - i), frames);
    }
    ASSERT_TRUE(eventually(all_written));
  }
  // A live encoder's feed, the encoder being the shell `script`.
  std::pair<std::shared_ptr<common::ChildProcess>, std::shared_ptr<recording::EncoderFeed>> encoder_feed(
      const std::string& script) {
    common::ignore_sigpipe();
    common::ChildOptions options;
    options.stdin_mode = common::ChildStream::Pipe;
    options.stdout_mode = common::ChildStream::Null;
    options.stdin_nonblocking = true;
    options.stdin_pipe_bytes = recording::EncoderFeed::pipe_bytes(kRate * 2);
    std::shared_ptr<common::ChildProcess> encoder = common::ChildProcess::spawn({"/bin/sh", "-c", script}, options);
    return {encoder, std::make_shared<recording::EncoderFeed>(encoder, kRate * 2)};
  }
  // Records into `sink` when given, else into `recording`.
  Sender run_sender(const std::string& path, std::shared_ptr<engine::TimekeeperClient> tk = nullptr,
                    bool record = true, std::shared_ptr<common::PcmSink> sink = nullptr,
                    std::shared_ptr<engine::AudioResend> resend = nullptr) {
    Sender s;
    s.ws = WebSocketConnection::connect(peer.url(path));
    auto self = pb;
    auto ws = s.ws;
    auto stop = s.stop;
    self->attach_recording(record ? (sink ? sink : recording) : nullptr, tk);
    s.thread = common::start_background_thread("sender", [=, this] {
      self->stream_to_ws(ws, cursor, stop, false, {}, resend);
    });
    return s;
  }
  static std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (auto& p : parts) out += p;
    return out;
  }
  void TearDown() override {
    if (pb) pb->stop();
  }
};

TEST_F(SenderTest, AReconnectLosesAndRepeatsNothing) {
  start_capture();
  auto tk = engine::TimekeeperClient::start(kRate, 1);
  ASSERT_TRUE(tk);
  feed(10);
  // The provider closes the first connection after 10 chunks; chunks
  // captured afterwards meet a closed connection.
  Sender first = run_sender("/sink?close_after=10", tk);
  ASSERT_TRUE(eventually([&] { return first.ws->is_closed(); }));
  feed(15);
  ASSERT_TRUE(first.thread->join_for(std::chrono::seconds(5)));
  const auto after_first = cursor.next_seq();
  EXPECT_EQ(peer.payload(1).size(), static_cast<std::size_t>(after_first) * kFrames * 2);

  Sender second = run_sender("/sink", tk);
  feed(7);
  ASSERT_TRUE(eventually([&] { return cursor.next_seq() == 32; }));
  second.stop->set();
  ASSERT_TRUE(second.thread->join_for(std::chrono::seconds(5)));
  ASSERT_TRUE(peer.wait_for([&] { return !peer.events(2, "text").empty(); }));

  EXPECT_TRUE(same_pcm(peer.payload(1) + peer.payload(2), captured));
  // The writer takes what came at its own pace.
  ASSERT_TRUE(eventually([&] { return recording->appended.load() == static_cast<std::size_t>(fed); }));
  EXPECT_TRUE(same_pcm(joined(*recording), captured));
  EXPECT_EQ(tk->get_ms().frames_total * 2, static_cast<std::int64_t>(captured.size()));
  // The end of audio goes out once the sender stops.
  auto texts = peer.events(2, "text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["text"], "");
}

TEST_F(SenderTest, ChunksALostConnectionNeverDeliveredGoFirstAndAreRecordedAndCountedOnce) {
  start_capture();
  auto tk = engine::TimekeeperClient::start(kRate, 1);
  ASSERT_TRUE(tk);
  feed(10);
  Sender first = run_sender("/sink", tk);
  ASSERT_TRUE(eventually([&] { return cursor.next_seq() == 10; }));
  first.stop->set();
  ASSERT_TRUE(first.thread->join_for(std::chrono::seconds(5)));
  first.ws->close();

  // Say the first connection's TCP never delivered its last four chunks.
  std::vector<engine::ResendChunk> lost;
  for (const auto& c : pb->held_chunks({6, 7, 8, 9})) lost.push_back({c.seq, c.data->size(), c.data});
  auto resend = std::make_shared<engine::AudioResend>(std::move(lost));
  feed(5);
  Sender second = run_sender("/sink", tk, true, nullptr, resend);
  ASSERT_TRUE(eventually([&] { return cursor.next_seq() == 15; }));
  second.stop->set();
  ASSERT_TRUE(second.thread->join_for(std::chrono::seconds(5)));
  ASSERT_TRUE(peer.wait_for([&] { return !peer.events(2, "text").empty(); }));

  const std::size_t chunk = kFrames * 2;
  EXPECT_TRUE(same_pcm(peer.payload(2), captured.substr(6 * chunk)));
  EXPECT_EQ(resend->sent(), 4u);
  // Each chunk once in the recording and on the clock.
  ASSERT_TRUE(eventually([&] { return recording->appended.load() == static_cast<std::size_t>(fed); }));
  EXPECT_TRUE(same_pcm(joined(*recording), captured));
  EXPECT_EQ(tk->get_ms().frames_total * 2, static_cast<std::int64_t>(captured.size()));
}

TEST_F(SenderTest, ALateSenderOfAnEarlierConnectionNeverMovesTheCursorBack) {
  // Big chunks, so the stalled connection's sender blocks inside a send.
  constexpr int big = 256 * 1024;
  start_capture(1e6, kRate, big);
  feed(40, big);
  // Long enough for the stuck sender to be seen standing still, on two busy
  // cores too.
  Sender stalled = run_sender("/stall?seconds=8");
  ASSERT_TRUE(eventually([&] { return cursor.next_seq() > 0; }));
  // Stuck once the socket's buffers are full: the cursor stops moving. Still
  // for a whole second, not one look: on a busy machine a sender not yet
  // stuck can wait 200 ms for a core.
  auto stuck_at = cursor.next_seq();
  int still = 0;
  for (int i = 0; i < 30 && still < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto now = cursor.next_seq();
    still = now == stuck_at ? still + 1 : 0;
    stuck_at = now;
  }
  ASSERT_EQ(still, 5) << "the stalled connection's sender never stood still";
  ASSERT_LT(stuck_at, 40) << "the stalled connection took everything";

  Sender fresh = run_sender("/sink");
  ASSERT_TRUE(eventually([&] { return cursor.next_seq() == 40; }));
  // The stall ends: the late sender's pending send now succeeds.
  ASSERT_TRUE(peer.wait_for([&] { return !peer.events(1, "binary").empty(); }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(cursor.next_seq(), 40);
  const auto late_count = peer.events(1, "binary").size();
  EXPECT_LE(late_count, static_cast<std::size_t>(stuck_at) + 1);
  stalled.stop->set();
  fresh.stop->set();
  ASSERT_TRUE(stalled.thread->join_for(std::chrono::seconds(5)));
  ASSERT_TRUE(fresh.thread->join_for(std::chrono::seconds(5)));
  EXPECT_EQ(peer.events(1, "binary").size(), late_count);
  // The fresh connection went on from where the stalled one was stuck.
  EXPECT_TRUE(same_pcm(peer.payload(2), captured.substr(static_cast<std::size_t>(stuck_at) * big * 2)));
}

TEST_F(SenderTest, ChunksTheStoreLetsGoWhileTheSenderIsStuckAreRecordedOnceInOrder) {
  // Big chunks and a store of four, so the sender blocks inside a send while
  // the store lets go unsent chunks, the very one being sent among them.
  constexpr int big = 256 * 1024;
  start_capture(1, big * 4, big);
  ASSERT_EQ(pb->max_chunks(), 4);
  auto tk = engine::TimekeeperClient::start(big * 4, 1);
  ASSERT_TRUE(tk);
  auto skips = std::make_shared<engine::AudioSkips>();
  pb->attach_recording(recording, tk);
  feed_written(2, big);
  Sender s;
  // Long enough that feeding the 40 chunks below ends well inside the stall,
  // on a slow machine too (a sanitizer build on two busy cores).
  s.ws = WebSocketConnection::connect(peer.url("/stall?seconds=12"));
  s.thread = common::start_background_thread("sender", [self = pb, ws = s.ws, stop = s.stop, skips, this] {
    self->stream_to_ws(ws, cursor, stop, false, {}, nullptr, skips);
  });
  ::testing::internal::CaptureStderr();
  feed_written(40, big);  // far more than the socket's buffers take
  const auto stuck_at = cursor.next_seq();
  ASSERT_LT(stuck_at, 36) << "the stall took everything";
  feed_written(2, big);
  ASSERT_TRUE(eventually([&] { return cursor.next_seq() == 44; }, 30));
  ASSERT_TRUE(pb->record_what_remains(std::chrono::steady_clock::now() + std::chrono::seconds(10)).whole);
  s.stop->set();
  ASSERT_TRUE(s.thread->join_for(std::chrono::seconds(5)));
  ASSERT_TRUE(peer.wait_for([&] { return !peer.events(1, "text").empty(); }, 10));
  const std::string lines = ::testing::internal::GetCapturedStderr();

  const std::size_t chunk = big * 2;
  const std::string sent = peer.payload(1);
  ASSERT_EQ(sent.size() % chunk, 0u);
  ASSERT_LT(sent.size(), captured.size()) << "nothing was let go unsent";
  // Every captured chunk once, in order, in the recording and on the clock.
  EXPECT_TRUE(same_pcm(joined(*recording), captured));
  EXPECT_EQ(recording->size(), 44u);
  EXPECT_EQ(tk->get_ms().frames_total * 2, static_cast<std::int64_t>(captured.size()));
  // The provider's audio after the skip lies that much later on the clock.
  const std::int64_t unsent_frames = static_cast<std::int64_t>(captured.size() - sent.size()) / 2;
  EXPECT_EQ(skips->offset_at(static_cast<std::int64_t>(sent.size()) / 2 - 1), unsent_frames);
  EXPECT_FALSE(skips->offset_at(0)) << "nothing skipped before the first chunk";
  EXPECT_NE(lines.find("s of captured audio never reached the provider; it is in the recording"),
            std::string::npos)
      << lines;
}

TEST_F(SenderTest, AtTheEndWhatWasNeverSentIsRecordedAfterWhatWasLetGoAndCounted) {
  start_capture(1, 4, 1);  // 4 chunks held, 2 bytes each
  auto tk = engine::TimekeeperClient::start(4, 1);
  pb->attach_recording(recording, tk);
  feed(3, 1);
  Sender s = run_sender("/sink", tk);
  ASSERT_TRUE(eventually([&] { return cursor.next_seq() == 3; }));
  s.stop->set();
  ASSERT_TRUE(s.thread->join_for(std::chrono::seconds(5)));
  // No sender: 5 let go by the store, 4 still held. Every chunk is written
  // as it is captured, sent or not.
  feed_written(9, 1);
  EXPECT_EQ(pb->record_what_remains(std::chrono::steady_clock::now() + std::chrono::seconds(5)).never_sent_bytes,
            9 * 2);
  EXPECT_TRUE(same_pcm(joined(*recording), captured));
  EXPECT_EQ(tk->get_ms().frames_total * 2, static_cast<std::int64_t>(captured.size()));
  // Once only, however often the end is taken.
  EXPECT_EQ(pb->record_what_remains(std::chrono::steady_clock::now() + std::chrono::seconds(5)).never_sent_bytes, 0);
  EXPECT_TRUE(same_pcm(joined(*recording), captured));
}

// A stop on a link that carried little leaves up to the store's bound of
// audio unsent, handed to the recording at once: the live encoder, whose
// queue holds less than the store, gets it as it makes room, within the
// stop's wait, rather than falling behind and losing the encoded file.
TEST_F(SenderTest, WhatIsLeftAtTheEndReachesTheLiveEncoderWhole) {
  constexpr int second = kRate;  // a chunk a second
  start_capture(60, kRate, second);
  feed(45, second);  // more than the encoder's queue and pipe hold
  // An encoder busy starting while the burst comes.
  auto [encoder, feed_sink] = encoder_feed("sleep 0.5; exec cat >/dev/null");
  pb->attach_recording(feed_sink, nullptr);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pb->record_what_remains(started + std::chrono::seconds(10)).never_sent_bytes, 45 * second * 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(feed_sink->close(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(feed_sink->fault(), std::nullopt);
  EXPECT_EQ(feed_sink->taken_seconds(), 45.0);
  (void)encoder->wait_for(std::chrono::seconds(5));
}

// A later stop leaves the end of a run no time to wait for an encoder that
// takes nothing: what it could not take is dropped from its file (the WAV
// beside it keeps it), and the stop goes on at once.
TEST_F(SenderTest, ALaterStopEndsTheWaitForTheLiveEncodersRoom) {
  constexpr int second = kRate;
  start_capture(60, kRate, second);
  feed(45, second);
  auto [encoder, feed_sink] = encoder_feed("exec sleep 30");
  pb->attach_recording(feed_sink, nullptr);
  common::Event later_stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    later_stop.set();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pb->record_what_remains(started + std::chrono::seconds(20), &later_stop).never_sent_bytes,
            45 * second * 2);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_LT(feed_sink->taken_seconds(), 45.0);
  encoder->kill();
  (void)encoder->wait_for(std::chrono::seconds(5));
}

TEST_F(SenderTest, DeviceLossSendsTheHeldChunksThenOneErrorLineAndCloses) {
  start_capture();
  feed(5);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  common::set_stdout_fd_for_tests(fds[1]);
  device->fail("Device unplugged");
  ASSERT_TRUE(eventually([&] { return pb->has_capture_error(); }));
  Sender s = run_sender("/sink");
  ASSERT_TRUE(s.thread->join_for(std::chrono::seconds(10)));
  common::set_stdout_fd_for_tests(-1);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(out,
            "{\"error\": \"AudioDeviceError\", \"message\": \"Audio device changed or became unavailable. Check your "
            "Mac sound settings.\"}\n");
  EXPECT_EQ(cursor.next_seq(), 5);
  EXPECT_TRUE(s.ws->is_closed());
  ASSERT_TRUE(peer.wait_for([&] { return !peer.events(1, "closed").empty(); }));
  EXPECT_TRUE(same_pcm(peer.payload(1), captured));
  EXPECT_TRUE(peer.events(1, "text").empty()) << "no end-of-audio after a device loss";
  EXPECT_EQ(peer.events(1, "closed")[0]["code"], 1000);
}

TEST_F(SenderTest, ASenderThatFellBehindTheBoundIsToldAtOnceThenHeldBackAndToldWholeAtTheStop) {
  start_capture(1, 4, 1);  // 4 chunks held
  ASSERT_EQ(pb->max_chunks(), 4);
  feed(10, 1);
  std::vector<std::string> told;
  auto chunk = pb->at_cursor(cursor);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->seq, 6);
  EXPECT_EQ(cursor.next_seq(), 6);
  told = pb->unsent_teller().due();
  // Behind again with no new drops: no second warning.
  engine::AudioCursor stale(0);
  EXPECT_EQ(pb->at_cursor(stale)->seq, 6);
  feed(3, 1);  // drops 3 more
  EXPECT_EQ(pb->at_cursor(stale)->seq, 9);
  for (auto& line : pb->unsent_teller().due()) told.push_back(line);
  // The first skip is told at once (2 bytes a chunk, 8 a second); the next,
  // within the period, waits.
  EXPECT_EQ(told, (std::vector<std::string>{
                      "[audio] session prebuffer dropped 6 chunks before connection caught up",
                      "[audio] 1.5 s of captured audio never reached the provider; it is in the recording"}));
  // The stop tells the seconds held back.
  EXPECT_EQ(pb->unsent_teller().at_stop(2, true),
            (std::vector<std::string>{
                "[audio] 1.0 s of captured audio never reached the provider; it is in the recording"}));
}

// A sender caught up with capture: each chunk reaches the provider as it is
// captured (one that looked every 0.1 s would add about 70 ms a time, far
// over the bound for the five together, while a busy machine's wake-ups
// stay under it), and its stop ends it with the end of audio.
TEST_F(SenderTest, EachChunkGoesAsItIsCapturedAndTheStopEndsTheSender) {
  start_capture();
  feed(2);
  Sender s = run_sender("/sink");
  ASSERT_TRUE(peer.wait_for([&] { return peer.payload(1).size() == 2u * kFrames * 2; }));
  double latency = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto pushed_at = std::chrono::steady_clock::now();
    device->push(chunk_bytes(77 + i));
    captured += chunk_bytes(77 + i);
    ASSERT_TRUE(eventually([&] { return cursor.next_seq() == 3 + i; }, 5));
    latency += std::chrono::duration<double>(std::chrono::steady_clock::now() - pushed_at).count();
  }
  EXPECT_LT(latency, 0.2);
  s.stop->set();
  ASSERT_TRUE(s.thread->join_for(std::chrono::seconds(5)));
  ASSERT_TRUE(peer.wait_for([&] { return !peer.events(1, "text").empty(); }));
  EXPECT_TRUE(same_pcm(peer.payload(1), captured));
}

TEST_F(SenderTest, AStopBeforeTheStartSendsOnlyTheEndOfAudio) {
  start_capture();
  feed(3);
  Sender s;
  s.stop->set();
  s.ws = WebSocketConnection::connect(peer.url("/sink"));
  pb->attach_recording(recording, nullptr);
  pb->stream_to_ws(s.ws, cursor, s.stop);
  ASSERT_TRUE(peer.wait_for([&] { return !peer.events(1, "text").empty(); }));
  EXPECT_TRUE(peer.events(1, "binary").empty());
  EXPECT_EQ(cursor.next_seq(), 0);
  // Recorded all the same, as captured.
  EXPECT_TRUE(pb->record_what_remains(std::chrono::steady_clock::now() + std::chrono::seconds(5)).whole);
  EXPECT_TRUE(same_pcm(joined(*recording), captured));
}

TEST_F(SenderTest, WithoutRecordingOrWithABrokenEncoderSendingAndTheClockGoOn) {
  start_capture();
  feed(4);
  auto tk = engine::TimekeeperClient::start(kRate, 1);
  Sender s = run_sender("/sink", tk, /*record=*/false);
  ASSERT_TRUE(eventually([&] { return cursor.next_seq() == 4; }));
  s.stop->set();
  ASSERT_TRUE(s.thread->join_for(std::chrono::seconds(5)));
  EXPECT_TRUE(recording->empty());
  EXPECT_EQ(tk->get_ms().frames_total, 4 * kFrames);

  common::ignore_sigpipe();
  common::ChildOptions options;
  options.stdin_mode = common::ChildStream::Pipe;
  options.stdin_nonblocking = true;
  std::shared_ptr<common::ChildProcess> encoder = common::ChildProcess::spawn({"/bin/true"}, options);
  encoder->wait_for(std::chrono::seconds(5));
  feed(3);
  Sender t = run_sender("/sink", nullptr, /*record=*/true, std::make_shared<recording::EncoderFeed>(encoder, kRate * 2));
  ASSERT_TRUE(eventually([&] { return cursor.next_seq() == 7; }));
  t.stop->set();
  ASSERT_TRUE(t.thread->join_for(std::chrono::seconds(5)));
  EXPECT_TRUE(recording->empty());
  ASSERT_TRUE(peer.wait_for([&] { return peer.payload(2).size() == 3u * kFrames * 2; }));
}

TEST_F(SenderTest, TheKeepaliveRunsOnlyWhenEnabledAndGiven) {
  start_capture();
  struct Case {
    bool enable;
    bool give;
    bool runs;
  };
  for (const auto& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    capture::KeepaliveFunc func;
    if (c.give) func = [ran](auto, auto) { *ran = true; };
    auto stop = std::make_shared<Event>();
    auto ws = WebSocketConnection::connect(peer.url("/sink"));
    std::thread t([&] { pb->stream_to_ws(ws, cursor, stop, c.enable, func); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop->set();
    t.join();
    EXPECT_EQ(ran->load(), c.runs) << c.enable << c.give;
  }
}

}  // namespace
