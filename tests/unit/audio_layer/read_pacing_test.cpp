// The device reader's pacing against a simulated device whose frames come
// as real devices deliver them: how long after a chunk came it is read, and
// how many looks that costs.
#include "audio/read_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace tirsano::audio {
namespace {

using Clock = ReadPacing::Clock;
using std::chrono::duration;

constexpr double RATE = 44100;
constexpr std::size_t CHUNK = 1024;

// A device that delivers its frames in bursts of `burst` frames (1: as
// they are made), each some time after its last frame was made: `phase`
// always, and up to `jitter` more, varying from burst to burst.
struct Device {
  std::int64_t burst = 1;
  double phase = 0;
  double jitter = 0;

  double burst_time(std::int64_t k) const {
    return static_cast<double>((k + 1) * burst) / RATE + phase + jitter * static_cast<double>((k * 7919) % 17) / 17;
  }
  // Frames delivered by `t` seconds after the start.
  std::int64_t delivered(double t) const {
    std::int64_t k = static_cast<std::int64_t>((t - phase) * RATE) / burst;
    while (k >= 0 && burst_time(k) > t) --k;
    return (k + 1) * burst;
  }
  // When frame `n` (counted from 1) is delivered.
  double arrival(std::int64_t n) const { return burst_time((n + burst - 1) / burst - 1); }
};

struct Pace {
  double mean_lag_ms = 0;
  double max_lag_ms = 0;
  double looks_per_chunk = 0;
};

// Reads `chunks` chunks; each wake-up comes `late(i)` seconds after the
// look it was planned for.
template <typename Late>
Pace read_chunks(const Device& device, int chunks, Late late) {
  ReadPacing pacing(RATE);
  const Clock::time_point start{std::chrono::hours(1)};
  const auto seconds = [&](Clock::time_point t) { return duration<double>(t - start).count(); };
  Clock::time_point now = start;
  std::int64_t consumed = 0;
  int looks = 0;
  double lag_sum = 0, lag_max = 0;
  for (int c = 0; c < chunks; ++c) {
    pacing.begin(CHUNK, false);
    while (!pacing.done()) {
      if (pacing.next_look() > now)
        now = pacing.next_look() + std::chrono::duration_cast<Clock::duration>(duration<double>(late(looks)));
      ++looks;
      consumed += static_cast<std::int64_t>(pacing.look(now, static_cast<long>(device.delivered(seconds(now)) - consumed)));
      now += std::chrono::microseconds(20);  // the call itself
    }
    const double lag = seconds(now) - device.arrival(consumed);
    if (c >= 20) {  // once the pacing found the device's phase
      lag_sum += lag;
      lag_max = std::max(lag_max, lag);
    }
  }
  return {1000 * lag_sum / (chunks - 20), 1000 * lag_max, static_cast<double>(looks) / chunks};
}

struct PacingCase {
  std::string name;
  Device device;
  double late_ms;  // the largest wake-up delay, varied from look to look
  double mean_lag_ms, looks_per_chunk;
};

// The reader keeps close behind the device whatever its bursts and however
// late its wake-ups (a reader that lagged by up to a chunk, half a chunk on
// average, added that to every caption's delay), at about one look a chunk.
TEST(ReadPacing, ReadsEachChunkSoonAfterItComesAtAboutOneLookAChunk) {
  const PacingCase cases[] = {
      {"frames as they are made", {1, 0, 0}, 0, 1, 1.3},
      {"bursts of a chunk", {CHUNK, 0.0031, 0}, 0, 1.5, 1.4},
      // As the sound server reaches PortAudio through ALSA: a frame short of
      // a chunk, so each read leaves most of a burst behind.
      {"bursts a frame short of a chunk", {CHUNK - 1, 0.001, 0.003}, 0, 2.5, 1.6},
      {"bursts of 10 ms", {441, 0.0007, 0}, 0, 5, 1.6},
      // Late wake-ups add their own lateness (1.5 ms on average here).
      {"bursts of a chunk, late wake-ups", {CHUNK, 0.0013, 0.001}, 3, 5.5, 1.5},
      {"frames as they are made, late wake-ups", {1, 0, 0}, 3, 3, 1.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pace r = read_chunks(c.device, 1000, [&](int i) { return c.late_ms / 1000 * ((i * 7919) % 13) / 12.0; });
    EXPECT_LT(r.mean_lag_ms, c.mean_lag_ms);
    EXPECT_LT(r.max_lag_ms, 16.0);
    EXPECT_LT(r.looks_per_chunk, c.looks_per_chunk);
  }
}

// A device whose count stands still is looked at less and less often, and
// what it holds is read once it stood still for a chunk's time.
TEST(ReadPacing, AStalledCountIsLookedAtLessOftenAndReadAsItIs) {
  ReadPacing pacing(RATE);
  Clock::time_point now{std::chrono::hours(1)};
  pacing.begin(CHUNK, true);
  int looks = 0;
  std::size_t taken = 0;
  const Clock::time_point stalled = now;
  while (taken == 0 && looks < 100) {
    now = std::max(now, pacing.next_look());
    ++looks;
    taken = pacing.look(now, 300);
  }
  EXPECT_EQ(taken, 300u);
  const double waited = duration<double>(now - stalled).count();
  EXPECT_GE(waited, CHUNK / RATE);
  EXPECT_LT(waited, 2 * CHUNK / RATE + 0.05);
  EXPECT_LE(looks, 8);
  EXPECT_FALSE(pacing.done());
  // Then a second with nothing new: at most one look every 50 ms once
  // backed off.
  const Clock::time_point from = now;
  looks = 0;
  while (now - from < std::chrono::seconds(1)) {
    now = std::max(now, pacing.next_look());
    ++looks;
    ASSERT_EQ(pacing.look(now, 0), 0u);
  }
  EXPECT_LE(looks, 30);
  EXPECT_EQ(pacing.look(now, static_cast<long>(CHUNK)), CHUNK - 300);
  EXPECT_TRUE(pacing.done());
}

// Someone asked for the count: the read looks at once, and a backlog of
// whole chunks is read without waiting.
TEST(ReadPacing, ABacklogIsReadAtOnce) {
  ReadPacing pacing(RATE);
  const Clock::time_point now{std::chrono::hours(1)};
  pacing.begin(CHUNK, true);
  EXPECT_EQ(pacing.next_look(), Clock::time_point{});
  EXPECT_EQ(pacing.look(now, 3 * CHUNK), CHUNK);
  ASSERT_TRUE(pacing.done());
  pacing.begin(CHUNK, false);
  EXPECT_LE(pacing.next_look(), now);
  EXPECT_EQ(pacing.look(now, 2 * CHUNK), CHUNK);
  pacing.begin(CHUNK, false);
  EXPECT_LE(pacing.next_look(), now);
  EXPECT_EQ(pacing.look(now, CHUNK + 10), CHUNK);
  // Ten frames left: the next chunk is due about a chunk's time after this
  // one's end, which was ten frames ago.
  pacing.begin(CHUNK, false);
  const double due = duration<double>(pacing.next_look() - now).count();
  EXPECT_NEAR(due, (CHUNK - 10) / RATE, 0.001);
}

}  // namespace
}  // namespace tirsano::audio
