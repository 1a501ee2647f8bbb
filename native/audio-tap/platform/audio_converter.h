#pragma once
// Audio formats, no-copy PCM buffers and a stateful converter to 16-bit
// interleaved PCM, in the manner of the platform's audio-format library.
// The converter keeps its resampler state from one call to the next.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

struct soxr;

namespace tirsano::audio_tap::platform {

enum class SampleType { Int16, Int32, Float32, Float64 };

struct AudioFormat {
  SampleType type = SampleType::Int16;
  double sample_rate = 0;
  std::uint32_t channels = 0;
  bool interleaved = true;

  std::uint32_t bytes_per_sample() const;
  // Bytes of one frame within one buffer.
  std::uint32_t bytes_per_frame() const;
  std::uint32_t buffer_count() const { return interleaved ? 1 : channels; }
};

// None when the description is not a linear PCM format this layer reads.
std::optional<AudioFormat> format_from_description(const StreamDescription& description);
StreamDescription description_from_format(const AudioFormat& format);

// A cycle's buffers seen as PCM of `format`, without copying.
struct PCMBufferView {
  AudioFormat format;
  BufferList list;
  std::uint32_t frame_length = 0;
};
// None when the buffers do not fit the format (count or sizes).
std::optional<PCMBufferView> wrap_buffer_list(const AudioFormat& format, const BufferList& list);

class AudioConverter {
 public:
  // None when `output` is not 16-bit interleaved or the resampler cannot be made.
  static std::unique_ptr<AudioConverter> create(const AudioFormat& input, const AudioFormat& output);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // With it set and fewer output than input channels, channels are mixed
  // down; without it the first channels are kept.
  void set_downmix(bool downmix) { downmix_ = downmix; }
  bool downmix() const { return downmix_; }

  // Converts one cycle into `out` (interleaved samples, whole frames),
  // keeping whatever the resampler still holds for the next call. False with
  // `error` set on failure.
  bool convert(const PCMBufferView& input, std::vector<std::int16_t>& out, std::string& error);

 private:
  AudioConverter(const AudioFormat& input, const AudioFormat& output, soxr* resampler);
  // The cycle's samples as interleaved float in the output's channels.
  const float* in_output_channels(const PCMBufferView& input);
  void mix_to_output_channels(const PCMBufferView& input);

  AudioFormat input_;
  AudioFormat output_;
  soxr* resampler_;  // none when the rates are the same
  bool downmix_ = false;
  std::vector<float> mixed_;
};

}  // namespace tirsano::audio_tap::platform
