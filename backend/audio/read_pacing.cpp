#include "audio/read_pacing.h"

#include <algorithm>

namespace tirsano::audio {
namespace {

// The longest wait between two looks at a device whose count stands still.
constexpr std::chrono::duration<double> MAX_READ_WAIT{0.05};

}  // namespace

ReadPacing::ReadPacing(double rate) : rate_(rate > 0 ? rate : 48000.0) {}

ReadPacing::Clock::duration ReadPacing::frames_time(double frames) const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, frames) / rate_));
}

void ReadPacing::begin(std::size_t frames, bool look_now) {
  frames_ = frames;
  done_ = 0;
  seen_ = left_after_read_;
  still_ = Clock::duration(0);
  late_wait_ = frames_time(static_cast<double>(frames)) / 16;
  if (drift_ == Clock::duration(0)) drift_ = frames_time(static_cast<double>(frames)) / 512;
  if (look_now) next_look_ = Clock::time_point{};
}

// A count that stood still for a chunk's time (a stalled device, or one
// whose buffer is smaller than the chunk) is read as it is. A look that
// finds part of the chunk waits for the rest by the stream's rate; one that
// finds nothing new meets a late burst: the next comes soon, then further
// apart while the count stands still.
std::size_t ReadPacing::look(Clock::time_point at, long available) {
  const auto max_wait = std::chrono::duration_cast<Clock::duration>(MAX_READ_WAIT);
  const Clock::duration chunk_time = frames_time(static_cast<double>(frames_));
  const Clock::duration first_late_wait = chunk_time / 16;
  const auto due_in = [&](std::size_t missing, long there) {
    return std::min(max_wait, frames_time(static_cast<double>(missing) - static_cast<double>(there)) + chunk_time / 32);
  };
  const Clock::time_point planned =
      next_look_ == Clock::time_point{} ? at : std::clamp(next_look_, at - chunk_time, at);
  const std::size_t missing = frames_ - done_;
  const long avail = std::max(0L, available);
  if (static_cast<std::size_t>(avail) >= missing || (avail > 0 && avail == seen_ && still_ >= chunk_time)) {
    const std::size_t take = std::min(static_cast<std::size_t>(avail), missing);
    done_ += take;
    seen_ = avail - static_cast<long>(take);
    still_ = Clock::duration(0);
    late_wait_ = first_late_wait;
    if (done_ < frames_) {
      next_look_ = at + due_in(frames_ - done_, seen_);
      return take;
    }
    left_after_read_ = seen_;
    if (static_cast<std::size_t>(seen_) >= frames_) {
      next_look_ = Clock::time_point{};
    } else {
      // The next chunk is due a chunk's time after this one came. A look
      // that woke late says nothing of when it came, but frames found
      // beyond it were made after it, so it came no later than the look
      // less their time. A look that finds just the chunk cannot tell how
      // long before it came: the plan moves earlier, by more each time,
      // until a look finds too little, so a reader far behind (after a
      // stall) soon catches up and one close behind stays there.
      Clock::time_point came = planned;
      if (seen_ > 0) came = std::max(came, at - frames_time(static_cast<double>(seen_)));
      next_look_ = came + chunk_time - drift_;
      drift_ = std::min(drift_ * 2, chunk_time / 32);
    }
    return take;
  }
  drift_ = chunk_time / 512;
  if (avail != seen_) {
    seen_ = avail;
    still_ = Clock::duration(0);
    late_wait_ = first_late_wait;
    next_look_ = at + due_in(missing, avail);
  } else {
    next_look_ = at + late_wait_;
    still_ += late_wait_;
    late_wait_ = std::min(max_wait, late_wait_ * 2);
  }
  return 0;
}

}  // namespace tirsano::audio
