#include "platform/audio_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <soxr.h>

namespace tirsano::audio_tap::platform {

std::uint32_t AudioFormat::bytes_per_sample() const {
  switch (type) {
    case SampleType::Int16: return 2;
    case SampleType::Int32: return 4;
    case SampleType::Float32: return 4;
    case SampleType::Float64: return 8;
  }
  return 0;
}

std::uint32_t AudioFormat::bytes_per_frame() const {
  return bytes_per_sample() * (interleaved ? channels : 1);
}

std::optional<AudioFormat> format_from_description(const StreamDescription& d) {
  if (d.format_id != kFormatLinearPCM) return std::nullopt;
  if (d.channels_per_frame == 0 || !(d.sample_rate > 0) || d.frames_per_packet != 1) return std::nullopt;
  if (d.format_flags & kFormatFlagIsBigEndian) return std::nullopt;
  AudioFormat f;
  bool is_float = d.format_flags & kFormatFlagIsFloat;
  if (is_float && d.bits_per_channel == 32) {
    f.type = SampleType::Float32;
  } else if (is_float && d.bits_per_channel == 64) {
    f.type = SampleType::Float64;
  } else if (!is_float && (d.format_flags & kFormatFlagIsSignedInteger) && d.bits_per_channel == 16) {
    f.type = SampleType::Int16;
  } else if (!is_float && (d.format_flags & kFormatFlagIsSignedInteger) && d.bits_per_channel == 32) {
    f.type = SampleType::Int32;
  } else {
    return std::nullopt;
  }
  f.sample_rate = d.sample_rate;
  f.channels = d.channels_per_frame;
  f.interleaved = !(d.format_flags & kFormatFlagIsNonInterleaved);
  if (d.bytes_per_frame != f.bytes_per_frame()) return std::nullopt;
  return f;
}

StreamDescription description_from_format(const AudioFormat& f) {
  StreamDescription d;
  d.sample_rate = f.sample_rate;
  d.format_id = kFormatLinearPCM;
  d.format_flags = kFormatFlagIsPacked;
  d.format_flags |= (f.type == SampleType::Float32 || f.type == SampleType::Float64) ? kFormatFlagIsFloat
                                                                                      : kFormatFlagIsSignedInteger;
  if (!f.interleaved) d.format_flags |= kFormatFlagIsNonInterleaved;
  d.bytes_per_frame = f.bytes_per_frame();
  d.bytes_per_packet = d.bytes_per_frame;
  d.frames_per_packet = 1;
  d.channels_per_frame = f.channels;
  d.bits_per_channel = f.bytes_per_sample() * 8;
  return d;
}

std::optional<PCMBufferView> wrap_buffer_list(const AudioFormat& format, const BufferList& list) {
  if (list.count != format.buffer_count() || list.buffers == nullptr) return std::nullopt;
  std::uint32_t per_frame = format.bytes_per_frame();
  std::uint32_t frames = list.buffers[0].byte_size / per_frame;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    const AudioBuffer& b = list.buffers[i];
    if (b.byte_size / per_frame != frames || (frames > 0 && b.data == nullptr)) return std::nullopt;
  }
  return PCMBufferView{format, list, frames};
}

std::unique_ptr<AudioConverter> AudioConverter::create(const AudioFormat& input, const AudioFormat& output) {
  if (output.type != SampleType::Int16 || !output.interleaved || output.channels == 0) return nullptr;
  if (input.channels == 0 || !(input.sample_rate > 0) || !(output.sample_rate > 0)) return nullptr;
  // At one rate the samples only change format: no resampler, no delay.
  if (input.sample_rate == output.sample_rate)
    return std::unique_ptr<AudioConverter>(new AudioConverter(input, output, nullptr));
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;  // the same input gives the same output
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t resampler =
      soxr_create(input.sample_rate, output.sample_rate, output.channels, &error, &io, &quality, nullptr);
  if (error != nullptr || resampler == nullptr) {
    if (resampler) soxr_delete(resampler);
    return nullptr;
  }
  return std::unique_ptr<AudioConverter>(new AudioConverter(input, output, resampler));
}

AudioConverter::AudioConverter(const AudioFormat& input, const AudioFormat& output, soxr* resampler)
    : input_(input), output_(output), resampler_(resampler) {}

AudioConverter::~AudioConverter() {
  if (resampler_ != nullptr) soxr_delete(resampler_);
}

namespace {

float sample_at(const AudioFormat& f, const void* data, std::size_t index) {
  switch (f.type) {
    case SampleType::Int16: {
      std::int16_t v;
      std::memcpy(&v, static_cast<const char*>(data) + index * 2, 2);
      return float(v) / 32768.0f;
    }
    case SampleType::Int32: {
      std::int32_t v;
      std::memcpy(&v, static_cast<const char*>(data) + index * 4, 4);
      return float(double(v) / 2147483648.0);
    }
    case SampleType::Float32: {
      float v;
      std::memcpy(&v, static_cast<const char*>(data) + index * 4, 4);
      return v;
    }
    case SampleType::Float64: {
      double v;
      std::memcpy(&v, static_cast<const char*>(data) + index * 8, 8);
      return float(v);
    }
  }
  return 0;
}

// Rounded to the nearest and clipped, as the resampler's 16-bit output is.
std::int16_t to_int16(float sample) {
  const float scaled = sample * 32768.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  if (scaled != scaled) return 0;  // NaN
  return static_cast<std::int16_t>(std::lrint(scaled));
}

}  // namespace

const float* AudioConverter::in_output_channels(const PCMBufferView& in) {
  // Interleaved float already in the output's channels is read where it lies.
  const void* data = in.list.buffers[0].data;
  if (input_.type == SampleType::Float32 && input_.interleaved && input_.channels == output_.channels &&
      reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0)
    return static_cast<const float*>(data);
  mix_to_output_channels(in);
  return mixed_.data();
}

void AudioConverter::mix_to_output_channels(const PCMBufferView& in) {
  const std::uint32_t in_ch = input_.channels;
  const std::uint32_t out_ch = output_.channels;
  const std::uint32_t frames = in.frame_length;
  mixed_.resize(std::size_t(frames) * out_ch);
  auto channel_sample = [&](std::uint32_t frame, std::uint32_t ch) {
    if (input_.interleaved) return sample_at(input_, in.list.buffers[0].data, std::size_t(frame) * in_ch + ch);
    return sample_at(input_, in.list.buffers[ch].data, frame);
  };
  for (std::uint32_t fr = 0; fr < frames; ++fr) {
    float* dst = &mixed_[std::size_t(fr) * out_ch];
    if (out_ch < in_ch && downmix_ && out_ch == 1) {
      float sum = 0;
      for (std::uint32_t c = 0; c < in_ch; ++c) sum += channel_sample(fr, c);
      dst[0] = sum / float(in_ch);
    } else {
      // Fewer channels without the mix keep the first ones; a mono input
      // feeds every output channel.
      for (std::uint32_t c = 0; c < out_ch; ++c) dst[c] = channel_sample(fr, in_ch == 1 ? 0 : std::min(c, in_ch - 1));
    }
  }
}

bool AudioConverter::convert(const PCMBufferView& input, std::vector<std::int16_t>& out, std::string& error) {
  out.clear();
  if (input.frame_length == 0) return true;
  const float* in_ptr = in_output_channels(input);
  const std::uint32_t out_ch = output_.channels;
  if (resampler_ == nullptr) {
    out.resize(std::size_t(input.frame_length) * out_ch);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = to_int16(in_ptr[i]);
    return true;
  }
  const double ratio = output_.sample_rate / input_.sample_rate;
  std::size_t in_left = input.frame_length;
  std::size_t produced = 0;
  // Room for the rate ratio plus slack; the loop grows it if the resampler
  // has more to give, so no input is ever refused.
  std::size_t room = std::size_t(ratio * double(input.frame_length)) + 64;
  while (true) {
    out.resize((produced + room) * out_ch);
    std::size_t idone = 0, odone = 0;
    soxr_error_t e = soxr_process(resampler_, in_ptr, in_left, &idone, out.data() + produced * out_ch, room, &odone);
    if (e != nullptr) {
      error = e;
      out.clear();
      return false;
    }
    produced += odone;
    in_ptr += idone * out_ch;
    in_left -= idone;
    if (in_left == 0 && odone < room) break;
  }
  out.resize(produced * out_ch);
  return true;
}

}  // namespace tirsano::audio_tap::platform
