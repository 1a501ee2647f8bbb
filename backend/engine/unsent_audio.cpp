#include "engine/unsent_audio.h"

#include <cstdio>

namespace tirsano::engine {

std::string unsent_audio_line(std::int64_t bytes, std::int64_t bytes_per_second, bool recorded) {
  if (bytes <= 0 || bytes_per_second <= 0) return {};
  const double value = static_cast<double>(bytes) / static_cast<double>(bytes_per_second);
  char seconds[32];
  // A short gap still reads as more than nothing.
  std::snprintf(seconds, sizeof seconds, value < 0.05 ? "%.2f" : "%.1f", value);
  std::string line = std::string("[audio] ") + seconds + " s of captured audio never reached the provider";
  if (recorded) line += "; it is in the recording";
  return line;
}

}  // namespace tirsano::engine
