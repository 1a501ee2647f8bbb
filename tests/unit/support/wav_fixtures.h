#pragma once
// Real WAV files written by libsndfile for tests, with a known sample
// pattern so a test can tell which frames it was sent.
#include <sndfile.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tirsano::testing {

inline std::int16_t pattern_sample(std::int64_t frame, int channel) {
  return static_cast<std::int16_t>((frame * 31 + channel * 7) % 65536 - 32768);
}

// 16-bit little-endian bytes of frames [first, first + count) of the pattern.
inline std::string pattern_bytes(std::int64_t first, std::int64_t count, int channels) {
  std::string out;
  out.reserve(static_cast<size_t>(count * channels * 2));
  for (std::int64_t f = first; f < first + count; ++f)
    for (int c = 0; c < channels; ++c) {
      const auto v = static_cast<std::uint16_t>(pattern_sample(f, c));
      out.push_back(static_cast<char>(v & 0xff));
      out.push_back(static_cast<char>(v >> 8));
    }
  return out;
}

inline void write_pattern_wav(const std::string& path, int rate, int channels, std::int64_t frames,
                              int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error(std::string("cannot write ") + path + ": " + sf_strerror(nullptr));
  std::vector<short> samples(static_cast<size_t>(frames * channels));
  for (std::int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) samples[static_cast<size_t>(i * channels + c)] = pattern_sample(i, c);
  sf_writef_short(f, samples.data(), frames);
  sf_close(f);
}

// A plain 44-byte PCM header declaring whatever it is given (libsndfile
// refuses to write absurd ones), followed by `data_bytes` zero bytes.
inline void write_raw_pcm_wav(const std::string& path, std::uint32_t rate, std::uint16_t channels,
                              std::uint32_t data_bytes, std::uint16_t bits = 16) {
  std::string out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  const std::uint16_t block_align = static_cast<std::uint16_t>(channels * (bits / 8));
  out += "RIFF";
  u32(36 + data_bytes);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(rate) * block_align));
  u16(block_align);
  u16(bits);
  out += "data";
  u32(data_bytes);
  out.append(data_bytes, '\0');
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace tirsano::testing
