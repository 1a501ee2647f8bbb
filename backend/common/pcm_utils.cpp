#include "common/pcm_utils.h"

#include <soxr.h>

#include "common/shared_library.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tirsano::common {
namespace {

// libsoxr (and the OpenMP runtime it brings), loaded by the first converter:
// only combined capture converts rates.
#define TIRSANO_SOXR_FUNCTIONS(X) \
  X(soxr_io_spec) X(soxr_quality_spec) X(soxr_create) X(soxr_set_io_ratio) X(soxr_process) X(soxr_delete)

struct SoxrLibrary {
  TIRSANO_SOXR_FUNCTIONS(TIRSANO_LIBRARY_MEMBER)
};

const SoxrLibrary& soxr_library() {
  return library_table<SoxrLibrary>("libsoxr.so.0", [](void* handle, const char* soname, SoxrLibrary& table) {
    TIRSANO_SOXR_FUNCTIONS(TIRSANO_LIBRARY_BIND)
  });
}

}  // namespace

namespace {

std::int16_t sample_at(std::string_view pcm, std::size_t i) {
  std::int16_t v;
  std::memcpy(&v, pcm.data() + 2 * i, 2);
  return v;
}

void put_sample(char* out, std::size_t i, double value) {
  const double v = std::clamp(std::floor(value), -32768.0, 32767.0);
  const auto s = static_cast<std::int16_t>(v);
  std::memcpy(out + 2 * i, &s, 2);
}

}  // namespace

std::string pcm_stereo_to_mono(std::string_view stereo, double left_weight, double right_weight) {
  std::string out;
  pcm_stereo_to_mono_append(stereo, left_weight, right_weight, out);
  return out;
}

template <class Bytes>
void pcm_stereo_to_mono_append(std::string_view stereo, double left_weight, double right_weight, Bytes& out) {
  if (stereo.size() % 4 != 0) throw std::invalid_argument("not a whole number of 16-bit stereo frames");
  const std::size_t frames = stereo.size() / 4;
  const std::size_t at = out.size() / 2;
  out.resize(out.size() + frames * 2, '\0');
  for (std::size_t f = 0; f < frames; ++f) {
    put_sample(out.data(), at + f, sample_at(stereo, 2 * f) * left_weight + sample_at(stereo, 2 * f + 1) * right_weight);
  }
}

template void pcm_stereo_to_mono_append(std::string_view, double, double, std::string&);
template void pcm_stereo_to_mono_append(std::string_view, double, double, PcmChunk&);

std::string pcm_mono_to_stereo(std::string_view mono, double left_factor, double right_factor) {
  if (mono.size() % 2 != 0) throw std::invalid_argument("not a whole number of 16-bit samples");
  const std::size_t n = mono.size() / 2;
  std::string out(n * 4, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const double s = sample_at(mono, i);
    put_sample(out.data(), 2 * i, s * left_factor);
    put_sample(out.data(), 2 * i + 1, s * right_factor);
  }
  return out;
}

PcmRateConverter::PcmRateConverter(int input_rate, int output_rate, int channels)
    : input_rate_(input_rate), output_rate_(output_rate), channels_(channels) {
  if (input_rate <= 0 || output_rate <= 0 || channels <= 0)
    throw std::invalid_argument("rates and channel count must be positive");
  const SoxrLibrary& lib = soxr_library();
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = lib.soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;  // the same input gives the same output
  // The variable-rate engine, at a fixed ratio, gives out each call's input
  // at once but for a short stretch of constant length. The fixed-rate
  // engine works in blocks and holds back up to 60 ms (175 ms from 8 kHz):
  // capture times counted back from the newest sample would be off by a
  // varying amount, and a stop would lose whatever it still held.
  soxr_quality_spec_t quality = lib.soxr_quality_spec(SOXR_HQ, SOXR_VR);
  soxr_ = lib.soxr_create(input_rate, output_rate, static_cast<unsigned>(channels), &error, &io, &quality, nullptr);
  if (error == nullptr && soxr_ != nullptr)
    error = lib.soxr_set_io_ratio(soxr_, static_cast<double>(input_rate) / output_rate, 0);
  if (error != nullptr || soxr_ == nullptr) {
    if (soxr_) lib.soxr_delete(soxr_);
    throw std::runtime_error(std::string("cannot create the rate converter: ") + (error ? error : "unknown"));
  }
}

PcmRateConverter::~PcmRateConverter() {
  if (soxr_) soxr_library().soxr_delete(soxr_);
}

std::string PcmRateConverter::convert(std::string_view pcm) {
  const std::size_t frame_bytes = static_cast<std::size_t>(channels_) * 2;
  if (pcm.size() % frame_bytes != 0) throw std::invalid_argument("not a whole number of 16-bit frames");
  std::size_t in_left = pcm.size() / frame_bytes;
  const char* in = pcm.data();
  std::string out;
  std::size_t produced = 0;
  const double ratio = static_cast<double>(output_rate_) / input_rate_;
  const std::size_t room = static_cast<std::size_t>(ratio * static_cast<double>(in_left)) + 64;
  // Loops until the input is taken and the converter has nothing more to
  // give for now; it keeps what it holds back for the next call.
  while (true) {
    out.resize((produced + room) * frame_bytes);
    std::size_t idone = 0, odone = 0;
    soxr_error_t e =
        soxr_library().soxr_process(soxr_, in, in_left, &idone, out.data() + produced * frame_bytes, room, &odone);
    if (e != nullptr) throw std::runtime_error(std::string("rate conversion failed: ") + e);
    produced += odone;
    in += idone * frame_bytes;
    in_left -= idone;
    if (in_left == 0 && odone < room) break;
  }
  out.resize(produced * frame_bytes);
  return out;
}

}  // namespace tirsano::common
