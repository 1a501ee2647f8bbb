#pragma once
// How a file run reads its WAV file: whole 20 ms chunks a block at a time,
// each read from the file bounded in bytes whatever the file's rate and
// channel count.
#include <cstdint>
#include <string>

#include "common/wav_reader.h"

namespace tirsano::engine {

// The most bytes read from the file at once.
inline constexpr auto PLAYBACK_READ_MAX_BYTES = static_cast<std::int64_t>(common::WAV_READ_MAX_BYTES);

// Replaces `block` with the next chunks of `chunk_frames` frames: as many
// whole chunks as fit in PLAYBACK_READ_MAX_BYTES, in one read, and at least
// one; a chunk larger than that is read in pieces of at most that size
// (through `piece`, kept by the caller so its buffer is reused). The last
// chunk of the data may be shorter; `block` is empty at the end of the data.
void read_playback_block(common::WavReader& wav, std::int64_t chunk_frames, std::string& block,
                         std::string& piece);

}  // namespace tirsano::engine
