#include "engine/timekeeper.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "common/env.h"
#include "engine/timekeeper_client.h"

namespace tirsano::engine {
namespace {

Timekeeper make_clock(std::int64_t rate, std::int64_t channels) {
  Timekeeper tk;
  tk.init(rate, channels);
  return tk;
}

struct IncCase {
  std::vector<std::int64_t> chunks;
  std::int64_t frames;
  std::int64_t residual;
};

TEST(Timekeeper, IncBytesCarriesPartialFrames) {
  // 16-bit stereo: 4 bytes a frame.
  const std::vector<IncCase> cases = {
      {{6}, 1, 2},
      {{6, 6}, 3, 0},
      {{3}, 0, 3},
      {{3, 0}, 0, 3},
      {{3, -5}, 0, 3},
      {{1, 1, 1, 1, 1}, 1, 1},
      {{192000}, 48000, 0},
  };
  for (const auto& c : cases) {
    Timekeeper tk = make_clock(48000, 2);
    ClockReading r;
    for (auto n : c.chunks) r = tk.inc_bytes(n);
    EXPECT_EQ(r.frames_total, c.frames) << ::testing::PrintToString(c.chunks);
    EXPECT_EQ(tk.byte_residual(), c.residual) << ::testing::PrintToString(c.chunks);
  }
  Timekeeper tk = make_clock(48000, 2);
  EXPECT_EQ(tk.inc_bytes(192000), (ClockReading{1000, 48000}));
}

struct SetCase {
  std::int64_t rate;
  double ms;
  std::int64_t frames;
  std::int64_t current_ms;
};

TEST(Timekeeper, SetMsRoundsHalfToEven) {
  const std::vector<SetCase> cases = {
      {16000, 0.03125, 0, 0},   // 0.5 frame -> 0
      {16000, 0.09375, 2, 0},   // 1.5 frames -> 2
      {48000, 0.09375, 4, 0},   // 4.5 frames -> 4
      {16000, 1000.5, 16008, 1000},
      {48000, -250.0, 0, 0},
      {48000, -1e300, 0, 0},
      {48000, 1500.0, 72000, 1500},
  };
  for (const auto& c : cases) {
    Timekeeper tk = make_clock(c.rate, 1);
    auto r = tk.set_ms(c.ms);
    EXPECT_EQ(r, (ClockReading{c.current_ms, c.frames})) << c.rate << " " << c.ms;
  }
}

TEST(Timekeeper, SetMsClearsResidualAndRefusesNonFiniteOrHugePositions) {
  Timekeeper tk = make_clock(48000, 2);
  tk.inc_bytes(4 * 480 + 3);
  tk.set_ms(5.0);
  EXPECT_EQ(tk.byte_residual(), 0);
  tk.inc_bytes(1);
  const ClockReading before = tk.get_ms();
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e300}) {
    EXPECT_THROW(tk.set_ms(bad), std::invalid_argument) << bad;
    EXPECT_EQ(tk.get_ms(), before);
    EXPECT_EQ(tk.byte_residual(), 1);
  }
}

TEST(Timekeeper, MillisecondsAreTruncated) {
  Timekeeper tk = make_clock(48000, 1);
  EXPECT_EQ(tk.inc_bytes(47 * 2).current_ms, 0);
  EXPECT_EQ(tk.inc_bytes(1 * 2).current_ms, 1);
}

TEST(Timekeeper, UninitialisedClock) {
  Timekeeper tk;
  EXPECT_EQ(tk.get_ms(), (ClockReading{0, 0}));
  EXPECT_EQ(tk._frames_to_ms(48000), 0);
  for (auto op : {+[](Timekeeper& t) { t.inc_bytes(4); }, +[](Timekeeper& t) { t.set_ms(1.0); },
                  +[](Timekeeper& t) { t.mark_session(); }}) {
    try {
      op(tk);
      ADD_FAILURE() << "expected a state error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Timekeeper not initialized");
    }
  }
  EXPECT_EQ(tk.get_ms(), (ClockReading{0, 0}));
}

TEST(Timekeeper, InitValidatesRateFirstAndDefaultsWidth) {
  struct Case {
    std::int64_t rate, channels;
    const char* error;
  };
  for (const Case& c : {Case{0, 0, "Invalid sample_rate"}, Case{-1, 2, "Invalid sample_rate"},
                        Case{48000, 0, "Invalid channels"}}) {
    Timekeeper tk;
    try {
      tk.init(c.rate, c.channels);
      ADD_FAILURE() << "expected an invalid-argument error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_FALSE(tk.initialized());
  }
  Timekeeper tk;
  EXPECT_EQ(tk.init(48000, 2), (ClockSettings{4, 48000, 2, 2}));
  EXPECT_EQ(tk.init(48000, 2, 0), (ClockSettings{4, 48000, 2, 2}));
  EXPECT_EQ(tk.init(44100, 1, 3), (ClockSettings{3, 44100, 1, 3}));
  EXPECT_THROW(tk.init(44100, 1, -2), std::invalid_argument);
  EXPECT_EQ(tk.sample_width(), 3);
}

TEST(Timekeeper, ReinitKeepsCountAndSessions) {
  Timekeeper tk = make_clock(48000, 1);
  tk.inc_bytes(48000 * 2);
  EXPECT_EQ(tk.mark_session().session_id, 1);
  tk.init(16000, 1);
  EXPECT_EQ(tk.get_ms(), (ClockReading{3000, 48000}));
  EXPECT_EQ(tk.mark_session(), (SessionSegment{2, 3000, 48000}));
}

TEST(Timekeeper, MarkSessionRecordsWhereConnectionsStart) {
  Timekeeper tk = make_clock(48000, 2);
  EXPECT_EQ(tk.mark_session(), (SessionSegment{1, 0, 0}));
  tk.inc_bytes(192000);
  EXPECT_EQ(tk.mark_session(), (SessionSegment{2, 1000, 48000}));
  // Marking does not move the clock.
  EXPECT_EQ(tk.mark_session(), (SessionSegment{3, 1000, 48000}));
  EXPECT_EQ(tk.sessions().at(1), 0);
  EXPECT_EQ(tk.sessions().at(3), 48000);
  EXPECT_EQ(to_json(SessionSegment{2, 1000, 48000}).dump(), R"({"session_id":2,"base_ms":1000,"frames_at_start":48000})");
  EXPECT_EQ(to_json(ClockReading{1000, 48000}).dump(), R"({"current_ms":1000,"frames_total":48000})");
}

TEST(Timekeeper, CountSaturatesInsteadOfOverflowing) {
  Timekeeper tk = make_clock(1, 1);
  tk.set_ms(9.2e21);
  auto r = tk.inc_bytes(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(r.frames_total, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(r.current_ms, std::numeric_limits<std::int64_t>::max());
}

TEST(RebaseProviderTimestamp, Table) {
  struct Case {
    double base, provider;
    std::optional<double> bias;
    std::int64_t expected;
  };
  for (const Case& c : {Case{5000, 1200, 300, 5900}, Case{5000, 200, 300, 5000}, Case{-10, 1200, 0, 1200},
                        Case{5000, -50, std::nullopt, 5000}, Case{5000, 1200, std::nullopt, 6200},
                        Case{0, 1234.9, std::nullopt, 1234}, Case{1234.9, 0, -0.5, 1234},
                        Case{5000, 1200, -300, 6200}, Case{std::nan(""), 10, std::nullopt, 10},
                        Case{1e300, 1e300, std::nullopt, std::numeric_limits<std::int64_t>::max()}}) {
    EXPECT_EQ(rebase_provider_timestamp_ms(c.base, c.provider, c.bias), c.expected)
        << c.base << " " << c.provider;
  }
}

TEST(TimekeeperClient, StartReportsFailuresAsNoClient) {
  struct Case {
    std::int64_t rate, channels;
    std::optional<std::int64_t> width;
    const char* line;
  };
  for (const Case& c : {Case{0, 2, 2, "[mta] failed to start timekeeper: Invalid sample_rate\n"},
                        Case{-48000, 2, 2, "[mta] failed to start timekeeper: Invalid sample_rate\n"},
                        Case{48000, 0, 2, "[mta] failed to start timekeeper: Invalid channels\n"}}) {
    ::testing::internal::CaptureStderr();
    auto client = TimekeeperClient::start(c.rate, c.channels, c.width);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(client, nullptr);
  }
  for (std::optional<std::int64_t> width : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}}) {
    auto client = TimekeeperClient::start(48000, 2, width);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->inc_bytes(192000), (ClockReading{1000, 48000}));
  }
}

TEST(TimekeeperClient, OperationsAndClose) {
  auto tk = TimekeeperClient::start(16000, 1);
  ASSERT_NE(tk, nullptr);
  EXPECT_EQ(tk->mark_session(), (SessionSegment{1, 0, 0}));
  EXPECT_EQ(tk->inc_bytes(0), (ClockReading{0, 0}));
  EXPECT_EQ(tk->inc_bytes(-5), (ClockReading{0, 0}));
  EXPECT_EQ(tk->inc_bytes(32000), (ClockReading{1000, 16000}));
  EXPECT_EQ(tk->set_ms(250.0), (ClockReading{250, 4000}));
  EXPECT_THROW(tk->set_ms(std::nan("")), std::invalid_argument);
  // The mutex was released by the failed call.
  EXPECT_EQ(tk->get_ms(), (ClockReading{250, 4000}));
  tk->close();
  tk->close();
  EXPECT_EQ(tk->get_ms(), (ClockReading{250, 4000}));
}

TEST(TimekeeperClient, SentBytesCountWhatWasSentWhateverTheSeeks) {
  auto tk = TimekeeperClient::start(16000, 1);
  ASSERT_NE(tk, nullptr);
  EXPECT_EQ(tk->sent_bytes(), 0);
  tk->inc_bytes(32000);
  tk->set_ms(20000.0);  // a seek moves the clock, not the count
  tk->inc_bytes(641);
  tk->inc_bytes(-5);
  EXPECT_EQ(tk->sent_bytes(), 32641);
  EXPECT_EQ(tk->get_ms().current_ms, 20020);
  tk->set_ms(0.0);
  EXPECT_EQ(tk->sent_bytes(), 32641);
  tk->inc_bytes(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(tk->sent_bytes(), std::numeric_limits<std::int64_t>::max());
}

TEST(TimekeeperClient, AudioMsReading) {
  EXPECT_EQ(_timekeeper_audio_ms(nullptr), std::nullopt);
  auto tk = TimekeeperClient::start(48000, 2);
  EXPECT_EQ(_timekeeper_audio_ms(tk), 0);
  tk->inc_bytes(4 * 48 * 1234 + 4 * 47);
  EXPECT_EQ(_timekeeper_audio_ms(tk), 1234);
}

// Two senders that overlap (an ended connection's sender finishing while the
// next starts) and a reading main thread: every byte is counted exactly once
// and readings never go backwards.
TEST(TimekeeperClient, ConcurrentSendersCountExactBytes) {
  auto tk = TimekeeperClient::start(48000, 2);
  ASSERT_NE(tk, nullptr);
  constexpr int kSenders = 4;
  constexpr int kChunks = 20000;
  // Odd chunk sizes leave partial frames that must carry across threads.
  const std::int64_t chunk_sizes[kSenders] = {3, 1918, 5, 4097};
  std::atomic<bool> done{false};
  std::atomic<bool> went_backwards{false};
  std::thread reader([&] {
    std::int64_t last = 0;
    while (!done) {
      auto r = tk->get_ms();
      if (r.frames_total < last) went_backwards = true;
      last = r.frames_total;
      tk->mark_session();
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kChunks; ++i) tk->inc_bytes(chunk_sizes[s]);
    });
  }
  for (auto& t : senders) t.join();
  done = true;
  reader.join();
  std::int64_t total_bytes = 0;
  for (auto n : chunk_sizes) total_bytes += n * kChunks;
  EXPECT_EQ(tk->get_ms().frames_total, total_bytes / 4);
  EXPECT_EQ(tk->sent_bytes(), total_bytes);
  EXPECT_EQ(tk->inc_bytes(static_cast<std::int64_t>(4 - total_bytes % 4)).frames_total, total_bytes / 4 + 1);
  EXPECT_FALSE(went_backwards);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The debug switch is read from the process environment when the clock
// loads, so each setting needs its own process.
TEST(TimekeeperDebug, SwitchAndLines) {
  const std::string lines =
      "[timekeeper] init: sr=16000 ch=1 sw=2 bpf=2\n"
      "[timekeeper] mark_session: id=1 frames_at_start=16000 base_ms=1000\n"
      "[timekeeper] set_ms -> frames_total=16008\n"
      "[timekeeper] mark_session: id=2 frames_at_start=16008 base_ms=1000\n";
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{"1", true},      {"true", true}, {" TRUE ", true}, {"Yes", true}, {"on", true},
                        {std::nullopt, false}, {"", false},   {"0", false},     {"2", false},  {"off", false}};
  for (const auto& c : cases) {
    std::vector<std::string> env;
    for (auto& entry : common::env_block()) {
      if (entry.rfind("TIMEKEEPER_DEBUG=", 0) != 0) env.push_back(entry);
    }
    if (c.value) env.push_back("TIMEKEEPER_DEBUG=" + *c.value);
    common::ChildOptions options;
    options.env = env;
    auto child = common::ChildProcess::spawn({ENGINE_CONTROL_PROBE, "clock"}, options);
    std::string out = read_all(child->stdout_fd());
    std::string err = read_all(child->stderr_fd());
    EXPECT_EQ(child->wait_for(std::chrono::seconds(10)), 0);
    EXPECT_EQ(out, "{\"session_id\": 2, \"base_ms\": 1000, \"frames_at_start\": 16008}\n");
    EXPECT_EQ(err, c.on ? lines : "") << c.value.value_or("<unset>");
  }
}

// A stalled reader of standard error must not hold whoever counts audio:
// each debug line is written once the clock's lock is released.
TEST(TimekeeperDebug, LinesAreWrittenOutsideTheClocksLock) {
  std::vector<std::string> env;
  for (auto& entry : common::env_block()) {
    if (entry.rfind("TIMEKEEPER_DEBUG=", 0) != 0) env.push_back(entry);
  }
  env.push_back("TIMEKEEPER_DEBUG=1");
  common::ChildOptions options;
  options.env = env;
  auto child = common::ChildProcess::spawn({ENGINE_CONTROL_PROBE, "clock-lines"}, options);
  const std::string out = read_all(child->stdout_fd());
  (void)read_all(child->stderr_fd());
  EXPECT_EQ(child->wait_for(std::chrono::seconds(20)), 0);
  const auto lines = common::ordered_json::parse(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[1]["line"], "[timekeeper] mark_session: id=1 frames_at_start=0 base_ms=0");
  for (const auto& l : lines) EXPECT_TRUE(l["clock_free"].get<bool>()) << l.dump();
}

}  // namespace
}  // namespace tirsano::engine
