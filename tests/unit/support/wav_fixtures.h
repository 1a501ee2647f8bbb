#pragma once
// Real WAV files written by libsndfile for tests, with a known sample
// pattern so a test can tell which frames it was sent.
#include <sndfile.h>

#include <cstdint>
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

}  // namespace tirsano::testing
