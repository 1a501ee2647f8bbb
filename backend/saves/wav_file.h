#pragma once
// The saved session's WAV file: the canonical 44-byte PCM header (format tag
// 1, a 16-byte fmt chunk, then the data chunk) and the recorded chunks
// appended one by one, never joined in memory first.
#include <cstdint>
#include <span>
#include <string>

#include "common/wav_header.h"
#include "net/io_limit.h"

namespace tirsano::saves {

using common::PCM_SAMPLE_BYTES;
using common::WAV_HEADER_BYTES;

// Writes `path` whole (replacing a file there) with the non-empty chunks in
// order. Throws std::invalid_argument for a channel count below 1 or a rate
// of 0 or less, std::length_error when the data would not fit a RIFF file
// (nothing is created then), std::system_error for a file-system failure
// (`path` is then as it was). With `stop`, the syncs end by its bound:
// false when the file was placed but its sync did not return in time.
bool write_wav_file(const std::string& path, std::span<const std::string> chunks, std::int64_t sample_rate,
                    std::int64_t channels, const net::StopBound* stop = nullptr);

}  // namespace tirsano::saves
