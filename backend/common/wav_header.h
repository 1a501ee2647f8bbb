#pragma once
// The canonical 44-byte header of a 16-bit PCM WAV file: format tag 1, a
// 16-byte fmt chunk, then the data chunk.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tirsano::common {

inline constexpr int PCM_SAMPLE_BYTES = 2;  // 16-bit signed samples
inline constexpr std::size_t WAV_HEADER_BYTES = 44;

// Bytes of this PCM a frame: one sample of each of `channels`.
constexpr std::int64_t pcm_bytes_per_frame(std::int64_t channels) { return channels * PCM_SAMPLE_BYTES; }

// Bytes of this PCM a second: `sample_rate` frames of `channels` samples.
constexpr std::int64_t pcm_bytes_per_second(std::int64_t sample_rate, std::int64_t channels) {
  return sample_rate * pcm_bytes_per_frame(channels);
}

std::string pcm_wav_header(std::uint32_t sample_rate, std::uint16_t channels, std::uint32_t data_bytes);

}  // namespace tirsano::common
