#pragma once
// Where one provider connection's audio jumps forward on the run's timeline:
// its sender skips over audio that was recorded but never sent (the capture
// store let it go first), so from that point on the provider's times are
// behind the recording by the skipped length. Written by the connection's
// sender, read by the token timing on another thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tirsano::engine {

class AudioSkips {
 public:
  // The audio the provider receives from its `provider_frames`-th frame on
  // lies at `timeline_frames` on the run's timeline.
  void skip_to(std::int64_t provider_frames, std::int64_t timeline_frames);
  // timeline_frames - provider_frames of the last skip at or before
  // `provider_frame`; none before the first skip.
  std::optional<std::int64_t> offset_at(std::int64_t provider_frame) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::int64_t, std::int64_t>> skips_;  // (provider frame, offset), in order
};

}  // namespace tirsano::engine
