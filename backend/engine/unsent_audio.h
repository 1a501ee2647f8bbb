#pragma once
// The line that tells how much captured audio the provider never got.
#include <cstdint>
#include <string>

namespace tirsano::engine {

// "[audio] 29.1 s of captured audio never reached the provider; it is in
// the recording" (the last clause only when `recorded`); empty for nothing.
std::string unsent_audio_line(std::int64_t bytes, std::int64_t bytes_per_second, bool recorded);

}  // namespace tirsano::engine
