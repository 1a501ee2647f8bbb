#pragma once
// The PCM a streaming run recorded, as handed to saving: 16-bit signed
// little-endian samples, interleaved, either as chunks in recording order or
// as a WAV file the run wrote as it went.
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
  // A 44-byte-header PCM WAV file holding the recording (chunks empty then);
  // saving moves it into the saved session or encodes it, and removes it.
  std::optional<std::string> wav_path = std::nullopt;
};

}  // namespace tirsano::saves
