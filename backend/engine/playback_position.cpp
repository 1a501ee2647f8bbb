#include "engine/playback_position.h"

#include <algorithm>

#include "common/saturating.h"

namespace tirsano::engine {

std::int64_t frames_to_ms(std::int64_t frames, std::int64_t rate) {
  return common::saturating_trunc(static_cast<double>(frames) * 1000.0 /
                                  static_cast<double>(std::max<std::int64_t>(1, rate)));
}

std::int64_t ms_to_frame(std::int64_t ms, std::int64_t rate, std::int64_t total_frames) {
  const auto frame = common::saturating_trunc(static_cast<double>(ms) * static_cast<double>(rate) / 1000.0);
  return std::clamp<std::int64_t>(frame, 0, total_frames);
}

}  // namespace tirsano::engine
