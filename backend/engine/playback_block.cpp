#include "engine/playback_block.h"

#include <algorithm>

namespace tirsano::engine {

void read_playback_block(common::WavReader& wav, std::int64_t chunk_frames, std::string& block,
                         std::string& piece) {
  const std::int64_t bytes_per_frame = std::max<std::int64_t>(1, wav.sample_width() * wav.channels());
  const std::int64_t chunk_bytes = chunk_frames * bytes_per_frame;
  if (chunk_bytes <= PLAYBACK_READ_MAX_BYTES) {
    wav.read_frames(chunk_frames * (PLAYBACK_READ_MAX_BYTES / chunk_bytes), block);
    return;
  }
  const std::int64_t piece_frames = std::max<std::int64_t>(1, PLAYBACK_READ_MAX_BYTES / bytes_per_frame);
  block.clear();
  block.reserve(static_cast<std::size_t>(chunk_bytes));
  for (std::int64_t left = chunk_frames; left > 0;) {
    const std::int64_t wanted = std::min(piece_frames, left);
    wav.read_frames(wanted, piece);
    block += piece;
    const std::int64_t got = static_cast<std::int64_t>(piece.size()) / bytes_per_frame;
    if (got < wanted) break;  // the end of the data
    left -= got;
  }
}

}  // namespace tirsano::engine
