#include "capture/pcm_conversion.h"

#include <stdexcept>

namespace tirsano::capture {

std::pair<std::string, RateState> normalize_pcm_to_mono(std::string_view data, int channels, int source_rate,
                                                        int target_rate, RateState rate_state) {
  if (data.empty()) return {std::string(), std::move(rate_state)};
  std::string mono;
  if (channels == 2) {
    mono = common::pcm_stereo_to_mono(data, 0.5, 0.5);
  } else if (channels == 1) {
    mono.assign(data);
  } else {
    throw std::invalid_argument("Unsupported capture channel count: " + std::to_string(channels));
  }
  if (source_rate != target_rate) {
    // A state made for other rates cannot continue this stream.
    if (!rate_state || rate_state->input_rate() != source_rate || rate_state->output_rate() != target_rate)
      rate_state = std::make_shared<common::PcmRateConverter>(source_rate, target_rate, 1);
    mono = rate_state->convert(mono);
  }
  return {std::move(mono), std::move(rate_state)};
}

std::string interleave_combined_stereo(std::string_view system_pcm, std::string_view microphone_pcm) {
  if (system_pcm.size() != microphone_pcm.size())
    throw std::invalid_argument("Combined PCM inputs must contain the same number of samples");
  const std::size_t n = system_pcm.size() / 2;
  std::string out(n * 4, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[4 * i] = system_pcm[2 * i];
    out[4 * i + 1] = system_pcm[2 * i + 1];
    out[4 * i + 2] = microphone_pcm[2 * i];
    out[4 * i + 3] = microphone_pcm[2 * i + 1];
  }
  return out;
}

std::string center_combined_stereo_for_recording(std::string_view data) {
  if (data.empty()) return std::string();
  return common::pcm_mono_to_stereo(common::pcm_stereo_to_mono(data, 0.5, 0.5), 1.0, 1.0);
}

}  // namespace tirsano::capture
