#pragma once
// The PCM a streaming run recorded in memory, as handed to saving: chunks of
// 16-bit signed little-endian samples, interleaved, in recording order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tirsano::saves {

struct RecordedPcm {
  // Borrowed from the caller for the length of the save; empty when the run
  // kept no PCM (the live encoder recorded the audio instead).
  std::span<const std::string> chunks;
  std::optional<std::int64_t> sample_rate;  // frames per second
  std::optional<std::int64_t> channels;
};

}  // namespace tirsano::saves
