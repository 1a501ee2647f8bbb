#include "common/wav_header.h"

namespace tirsano::common {
namespace {

void put_u16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

}  // namespace

std::string pcm_wav_header(std::uint32_t sample_rate, std::uint16_t channels, std::uint32_t data_bytes) {
  std::string h;
  h.reserve(WAV_HEADER_BYTES);
  h += "RIFF";
  put_u32(h, 36 + data_bytes);
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);  // PCM
  put_u16(h, channels);
  put_u32(h, sample_rate);
  put_u32(h, sample_rate * channels * PCM_SAMPLE_BYTES);
  put_u16(h, static_cast<std::uint32_t>(channels * PCM_SAMPLE_BYTES));
  put_u16(h, PCM_SAMPLE_BYTES * 8);
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

}  // namespace tirsano::common
