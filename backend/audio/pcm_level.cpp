#include "audio/pcm_level.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tirsano::audio {

long pcm_rms(std::string_view data) {
  const std::size_t count = data.size() / 2;
  if (count == 0) return 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    auto lo = static_cast<std::uint8_t>(data[2 * i]);
    auto hi = static_cast<std::uint8_t>(data[2 * i + 1]);
    auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    sum += static_cast<double>(sample) * sample;
  }
  return static_cast<long>(std::sqrt(sum / static_cast<double>(count)));
}

double level_from_rms(long rms) { return std::min(1.0, static_cast<double>(rms) / 32768.0 * 4.0); }

}  // namespace tirsano::audio
