#pragma once
// The saved session's WAV file: the canonical 44-byte PCM header (format tag
// 1, a 16-byte fmt chunk, then the data chunk) and the recorded chunks
// appended one by one, never joined in memory first.
#include <cstdint>
#include <span>
#include <string>

#include "common/wav_header.h"

namespace tirsano::saves {

using common::PCM_SAMPLE_BYTES;
using common::WAV_HEADER_BYTES;

// Creates (or truncates) `path` and writes the non-empty chunks in order.
// Throws std::invalid_argument for a channel count below 1 or a rate of 0
// or less (nothing is created then), std::length_error when the data would
// not fit a RIFF file, std::system_error for a file-system failure; a file
// that failed part way is removed.
void write_wav_file(const std::string& path, std::span<const std::string> chunks, std::int64_t sample_rate,
                    std::int64_t channels);

}  // namespace tirsano::saves
