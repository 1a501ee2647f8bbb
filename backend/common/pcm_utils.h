#pragma once
// Utilities over 16-bit signed little-endian PCM: channel mixing and a
// streaming sample-rate converter that carries its position between calls.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/pcm_chunk.h"

struct soxr;

namespace tirsano::common {

// One sample per stereo frame: left * left_weight + right * right_weight,
// rounded down and kept in range. std::invalid_argument when `stereo` is
// not whole frames.
std::string pcm_stereo_to_mono(std::string_view stereo, double left_weight, double right_weight);
// The same, appended to `out` (whose room is reused).
// For std::string and PcmChunk.
template <class Bytes>
void pcm_stereo_to_mono_append(std::string_view stereo, double left_weight, double right_weight, Bytes& out);

// Two samples per mono sample, each the sample times its factor.
// std::invalid_argument when `mono` is not whole samples.
std::string pcm_mono_to_stereo(std::string_view mono, double left_factor, double right_factor);

// Converts one 16-bit stream from one rate to another across calls: each
// call gives out its own input at once, less a short stretch of constant
// length that the filter keeps (15 ms from 16 kHz, 30 ms from 8 kHz), and
// over a run the output follows the ratio of the rates.
class PcmRateConverter {
 public:
  // std::invalid_argument for rates or a channel count that are not positive.
  PcmRateConverter(int input_rate, int output_rate, int channels = 1);
  ~PcmRateConverter();
  PcmRateConverter(const PcmRateConverter&) = delete;
  PcmRateConverter& operator=(const PcmRateConverter&) = delete;

  int input_rate() const { return input_rate_; }
  int output_rate() const { return output_rate_; }
  int channels() const { return channels_; }

  // std::invalid_argument when `pcm` is not whole frames; std::runtime_error
  // when the converter fails.
  std::string convert(std::string_view pcm);

 private:
  int input_rate_;
  int output_rate_;
  int channels_;
  soxr* soxr_ = nullptr;
};

}  // namespace tirsano::common
