#pragma once
// Where one provider connection's audio jumps forward on the run's timeline:
// its sender skips over audio that was recorded but never sent (the capture
// store let it go first), so from that point on the provider's times are
// behind the recording by the skipped length. Written by the connection's
// sender, read by the token timing on another thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tirsano::engine {

class AudioSkips {
 public:
  // The most entries kept (a few minutes of a link that lets audio go
  // between every chunk): past it the oldest two join, so only audio long
  // since captioned loses its exact place.
  static constexpr std::size_t MAX_ENTRIES = 4096;

  // The audio the provider receives from its `provider_frames`-th frame on
  // lies at `timeline_frames` on the run's timeline. A slow link lets audio
  // go between almost every chunk sent: a skip joins the last entry (which
  // then takes the later place from its own provider frame on) as long as
  // that moves the audio between them by at most `adjacent_frames`, so the
  // list grows with the length of what was let go, not with each chunk,
  // and no caption moves by more than that.
  void skip_to(std::int64_t provider_frames, std::int64_t timeline_frames, std::int64_t adjacent_frames = 0);
  // The provider has received `provider_frames` frames of this connection.
  void sent_to(std::int64_t provider_frames);
  // timeline_frames - provider_frames of the last skip at or before
  // `provider_frame`; none before the first skip.
  std::optional<std::int64_t> offset_at(std::int64_t provider_frame) const;
  // The place on the timeline right after the last frame sent, for a
  // connection whose audio starts at `start_frames`; none when nothing was.
  std::optional<std::int64_t> timeline_end(std::int64_t start_frames) const;
  std::size_t entries() const;

 private:
  std::optional<std::int64_t> offset_at_locked(std::int64_t provider_frame) const;

  mutable std::mutex skips_mutex_;
  struct Entry {
    std::int64_t provider_frame;
    std::int64_t offset;        // timeline frame - provider frame from `provider_frame` on
    std::int64_t first_offset;  // before any skip joined it
  };
  std::vector<Entry> skips_;  // in order
  std::int64_t sent_frames_ = 0;
};

}  // namespace tirsano::engine
