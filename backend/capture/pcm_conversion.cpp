#include "capture/pcm_conversion.h"

#include <stdexcept>

namespace tirsano::capture {

std::pair<std::string, RateState> normalize_pcm_to_mono(std::string_view data, int channels, int source_rate,
                                                        int target_rate, RateState rate_state) {
  std::string mono;
  append_pcm_as_mono(data, channels, source_rate, target_rate, rate_state, mono);
  return {std::move(mono), std::move(rate_state)};
}

void append_pcm_as_mono(std::string_view data, int channels, int source_rate, int target_rate, RateState& rate_state,
                        std::string& out) {
  if (data.empty()) return;
  if (channels != 1 && channels != 2)
    throw std::invalid_argument("Unsupported capture channel count: " + std::to_string(channels));
  if (source_rate == target_rate) {
    if (channels == 2)
      common::pcm_stereo_to_mono_append(data, 0.5, 0.5, out);
    else
      out.append(data);
    return;
  }
  const std::string mono = channels == 2 ? common::pcm_stereo_to_mono(data, 0.5, 0.5) : std::string(data);
  // A state made for other rates cannot continue this stream.
  if (!rate_state || rate_state->input_rate() != source_rate || rate_state->output_rate() != target_rate)
    rate_state = std::make_shared<common::PcmRateConverter>(source_rate, target_rate, 1);
  out += rate_state->convert(mono);
}

std::string interleave_combined_stereo(std::string_view system_pcm, std::string_view microphone_pcm) {
  std::string out;
  interleave_combined_stereo_into(system_pcm, microphone_pcm, out);
  return out;
}

template <class Bytes>
void interleave_combined_stereo_into(std::string_view system_pcm, std::string_view microphone_pcm, Bytes& out) {
  if (system_pcm.size() != microphone_pcm.size())
    throw std::invalid_argument("Combined PCM inputs must contain the same number of samples");
  const std::size_t n = system_pcm.size() / 2;
  out.resize(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    out[4 * i] = system_pcm[2 * i];
    out[4 * i + 1] = system_pcm[2 * i + 1];
    out[4 * i + 2] = microphone_pcm[2 * i];
    out[4 * i + 3] = microphone_pcm[2 * i + 1];
  }
}

std::string center_combined_stereo_for_recording(std::string_view data) {
  std::string out;
  center_combined_stereo_for_recording_into(data, out);
  return out;
}

template <class Bytes>
void center_combined_stereo_for_recording_into(std::string_view data, Bytes& out) {
  out.clear();
  common::pcm_stereo_to_mono_append(data, 0.5, 0.5, out);
  // Each mono sample becomes both of its frame's, from the end so none is
  // overwritten before it is read.
  const std::size_t n = out.size() / 2;
  out.resize(n * 4);
  for (std::size_t i = n; i-- > 0;) {
    const char lo = out[2 * i], hi = out[2 * i + 1];
    out[4 * i] = out[4 * i + 2] = lo;
    out[4 * i + 1] = out[4 * i + 3] = hi;
  }
}

template void interleave_combined_stereo_into(std::string_view, std::string_view, std::string&);
template void interleave_combined_stereo_into(std::string_view, std::string_view, common::PcmChunk&);
template void center_combined_stereo_for_recording_into(std::string_view, std::string&);
template void center_combined_stereo_for_recording_into(std::string_view, common::PcmChunk&);

}  // namespace tirsano::capture
