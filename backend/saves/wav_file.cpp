#include "saves/wav_file.h"

#include <limits>
#include <stdexcept>

#include "common/wav_header.h"
#include "saves/whole_file.h"

namespace tirsano::saves {

bool write_wav_file(const std::string& path, std::span<const std::string> chunks, std::int64_t sample_rate,
                    std::int64_t channels, const net::StopBound* stop) {
  if (channels < 1 || channels > std::numeric_limits<std::uint16_t>::max() / PCM_SAMPLE_BYTES)
    throw std::invalid_argument("invalid WAV channel count " + std::to_string(channels));
  if (sample_rate <= 0 ||
      sample_rate > std::numeric_limits<std::uint32_t>::max() / (channels * PCM_SAMPLE_BYTES))
    throw std::invalid_argument("invalid WAV sample rate " + std::to_string(sample_rate));

  std::uint64_t data_bytes = 0;
  for (const auto& c : chunks) data_bytes += c.size();
  // The RIFF size field is 32 bits and counts the 36 header bytes after it.
  if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 36)
    throw std::length_error("recording too large for a WAV file");

  WholeFile file(path);
  if (stop) file.bound_syncs_by(*stop);
  // The sizes are known up front, so the header is final from the start.
  file.write(common::pcm_wav_header(static_cast<std::uint32_t>(sample_rate), static_cast<std::uint16_t>(channels),
                                    static_cast<std::uint32_t>(data_bytes)));
  for (const auto& c : chunks) {
    if (!c.empty()) file.write(c);
  }
  file.place();
  return !file.unsynced();
}

}  // namespace tirsano::saves
