#include "export_support.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "common/child_process.h"
#include "unit/support/child_programs.h"

namespace saves_export_test {

std::string tone(int rate, int channels, int frames, std::int16_t amplitude) {
  std::string out;
  out.reserve(static_cast<std::size_t>(frames) * channels * 2);
  for (int f = 0; f < frames; ++f) {
    const auto v = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * 440.0 * f / rate));
    for (int c = 0; c < channels; ++c) {
      out += static_cast<char>(v & 0xFF);
      out += static_cast<char>((v >> 8) & 0xFF);
    }
  }
  return out;
}

void write_script(const std::string& path, const std::string& body) {
  saves_test::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

WavInfo read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("libsndfile cannot read " + path + ": " + sf_strerror(nullptr));
  WavInfo out;
  out.channels = info.channels;
  out.sample_rate = info.samplerate;
  out.frames = info.frames;
  const bool pcm16 = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV &&
                     (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  sf_close(f);
  if (!pcm16) throw std::runtime_error(path + " is not 16-bit PCM WAV");
  const std::string bytes = saves_test::read_file(path);
  const auto at = bytes.find("data");
  if (at == std::string::npos || at + 8 > bytes.size()) throw std::runtime_error("no data chunk in " + path);
  out.data = bytes.substr(at + 8);
  return out;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

}  // namespace saves_export_test
