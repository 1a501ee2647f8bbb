#pragma once
// A file run's playback position in frames and in milliseconds, both ways.
#include <cstdint>

namespace tirsano::engine {

// frames x 1000 / max(1, rate), divided as real numbers and truncated.
std::int64_t frames_to_ms(std::int64_t frames, std::int64_t rate);
// ms x rate / 1000 the same way, within 0 to `total_frames`: a SEEK far past
// the end saturates, so it still lands at the end.
std::int64_t ms_to_frame(std::int64_t ms, std::int64_t rate, std::int64_t total_frames);

}  // namespace tirsano::engine
