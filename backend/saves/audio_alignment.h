#pragma once
// A one-time correction of a saved transcript whose token times were not on
// the audio clock: find the first voiced audio in the recording and, when
// the earliest chunk starts 400 to 2500 ms after it, move every time earlier
// so that chunk starts 80 ms after the voice.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/json_output.h"
#include "saves/recorded_pcm.h"
#include "saves/transcript_chunks.h"

namespace tirsano::saves {

inline constexpr std::int64_t ALIGN_MAX_MS_SCAN = 30000;
inline constexpr std::int64_t ALIGN_WIN_MS = 10;
inline constexpr int ALIGN_SUSTAIN_WINDOWS = 3;
inline constexpr int ALIGN_THRESH = 800;
inline constexpr std::int64_t ALIGN_MIN_BIAS_MS = 400;
inline constexpr std::int64_t ALIGN_MAX_BIAS_MS = 2500;
inline constexpr std::int64_t ALIGN_HEADROOM_MS = 80;

// The voice onset in the first 30 s of `pcm`, in whole milliseconds: the
// start of the third loud 10 ms window in a row (a window is loud when a
// sample's magnitude reaches 800). None without an onset, or when the format
// cannot hold a whole frame in 10 ms (rates below 100 Hz) or is not positive.
std::optional<std::int64_t> find_first_voice_ms(const RecordedPcm& pcm);

// Shifts chunk times and word marks in place. Runs only with PCM (not the
// WAV kept beside the live encoder), a rate, channels and chunks, and when
// no message of `log` says the audio clock was active; returns the shift
// applied (0 for none). Never throws.
std::int64_t align_chunks_to_first_voice(std::vector<TranscriptChunk>& chunks, const ordered_json& log,
                                         const RecordedPcm& pcm);

}  // namespace tirsano::saves
