#include "engine/audio_skips.h"

#include <algorithm>

#include "common/saturating.h"

namespace tirsano::engine {

void AudioSkips::skip_to(std::int64_t provider_frames, std::int64_t timeline_frames, std::int64_t adjacent_frames) {
  std::lock_guard guard(skips_mutex_);
  const std::int64_t offset = common::saturating_sub(timeline_frames, provider_frames);
  // Skips come in sending order; one at the same provider frame replaces the
  // last (nothing was sent between them).
  if (!skips_.empty() && (skips_.back().provider_frame >= provider_frames ||
                          common::saturating_sub(offset, skips_.back().first_offset) <=
                              std::max<std::int64_t>(0, adjacent_frames))) {
    skips_.back().offset = offset;
    return;
  }
  if (skips_.size() >= MAX_ENTRIES) skips_.erase(skips_.begin() + 1);
  skips_.push_back({provider_frames, offset, offset});
}

void AudioSkips::sent_to(std::int64_t provider_frames) {
  std::lock_guard guard(skips_mutex_);
  sent_frames_ = std::max(sent_frames_, provider_frames);
}

std::optional<std::int64_t> AudioSkips::offset_at_locked(std::int64_t provider_frame) const {
  auto it = std::upper_bound(skips_.begin(), skips_.end(), provider_frame,
                             [](std::int64_t frame, const Entry& skip) { return frame < skip.provider_frame; });
  if (it == skips_.begin()) return std::nullopt;
  return std::prev(it)->offset;
}

std::optional<std::int64_t> AudioSkips::offset_at(std::int64_t provider_frame) const {
  std::lock_guard guard(skips_mutex_);
  return offset_at_locked(provider_frame);
}

std::optional<std::int64_t> AudioSkips::timeline_end(std::int64_t start_frames) const {
  std::lock_guard guard(skips_mutex_);
  if (sent_frames_ <= 0) return std::nullopt;
  // Where the last frame received lies: a skip recorded for a chunk that was
  // never sent moves nothing received.
  const auto offset = offset_at_locked(sent_frames_ - 1);
  return common::saturating_add(sent_frames_, offset ? std::max(*offset, start_frames) : start_frames);
}

std::size_t AudioSkips::entries() const {
  std::lock_guard guard(skips_mutex_);
  return skips_.size();
}

}  // namespace tirsano::engine
