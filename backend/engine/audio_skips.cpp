#include "engine/audio_skips.h"

#include <algorithm>

namespace tirsano::engine {

void AudioSkips::skip_to(std::int64_t provider_frames, std::int64_t timeline_frames) {
  std::lock_guard guard(lock_);
  const std::int64_t offset = timeline_frames - provider_frames;
  // Skips come in sending order; one at the same provider frame replaces the
  // last (nothing was sent between them).
  if (!skips_.empty() && skips_.back().first >= provider_frames) {
    skips_.back().second = offset;
    return;
  }
  skips_.emplace_back(provider_frames, offset);
}

std::optional<std::int64_t> AudioSkips::offset_at(std::int64_t provider_frame) const {
  std::lock_guard guard(lock_);
  auto it = std::upper_bound(skips_.begin(), skips_.end(), provider_frame,
                             [](std::int64_t frame, const auto& skip) { return frame < skip.first; });
  if (it == skips_.begin()) return std::nullopt;
  return std::prev(it)->second;
}

}  // namespace tirsano::engine
