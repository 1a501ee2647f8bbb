#pragma once
// PCM shapes of combined capture: each source as mono at the combined rate,
// the provider's stereo (computer left, microphone right), and the centred
// copy that is recorded.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/pcm_utils.h"

namespace tirsano::capture {

// The converter state of one stream; none before its first conversion.
using RateState = std::shared_ptr<common::PcmRateConverter>;

// Convert signed 16-bit PCM to mono at the combined stream sample rate.
// std::invalid_argument "Unsupported capture channel count: N" for a count
// other than 1 or 2 (empty data never fails).
std::pair<std::string, RateState> normalize_pcm_to_mono(std::string_view data, int channels, int source_rate,
                                                        int target_rate, RateState rate_state);
// The same, appended to `out`, whose room is reused: at one rate nothing is
// allocated.
void append_pcm_as_mono(std::string_view data, int channels, int source_rate, int target_rate, RateState& rate_state,
                        std::string& out);

// Place computer audio on the left channel and microphone audio on the right.
// std::invalid_argument when the inputs differ in length.
std::string interleave_combined_stereo(std::string_view system_pcm, std::string_view microphone_pcm);
// The same, into `out` (resized; its room reused): a std::string or a
// common::PcmChunk.
template <class Bytes>
void interleave_combined_stereo_into(std::string_view system_pcm, std::string_view microphone_pcm, Bytes& out);

// Mix the two source channels and duplicate them for centered playback.
std::string center_combined_stereo_for_recording(std::string_view data);
// The same into `out`, its room reused: a std::string or a common::PcmChunk.
template <class Bytes>
void center_combined_stereo_for_recording_into(std::string_view data, Bytes& out);

}  // namespace tirsano::capture
