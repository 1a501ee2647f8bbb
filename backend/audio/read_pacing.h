#pragma once
// When a device reader looks at the device's count, and how much it reads.
// Each look goes through the sound server's client library and costs about
// as much as a read, and the server delivers in bursts, so the reader looks
// about once a chunk, just after the chunk is due. Looks are planned on the
// device's own timeline: a look that woke late does not push the next one
// later, and each plan aims a little early, so a look that keeps finding
// its chunk whole drifts back towards the chunk's arrival instead of
// lagging behind it; an early look finds too little and tries again soon.
#include <chrono>
#include <cstddef>

namespace tirsano::audio {

class ReadPacing {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadPacing(double rate);

  // A read of `frames` begins; with `look_now` its first look is at once
  // (someone asked for the count, so it may already be there).
  void begin(std::size_t frames, bool look_now);
  // When the next look is worth making; the epoch means at once.
  Clock::time_point next_look() const { return next_look_; }
  // A look at `at` found `available` frames: how many to read now (0 for
  // none yet). The reader reads them before its next look.
  std::size_t look(Clock::time_point at, long available);
  bool done() const { return done_ >= frames_; }
  // What the last look found beyond what was read.
  long left() const { return seen_; }

 private:
  Clock::duration frames_time(double frames) const;

  const double rate_;
  std::size_t frames_ = 0;
  std::size_t done_ = 0;
  long seen_ = 0;           // what a look finds when nothing arrived
  long left_after_read_ = 0;
  Clock::duration still_{0};  // waited while the count stood still
  Clock::duration late_wait_{0};
  Clock::duration drift_{0};  // how much earlier the next plan aims
  Clock::time_point next_look_{};
};

}  // namespace tirsano::audio
