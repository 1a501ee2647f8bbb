#pragma once
// What the audio export and save tests share: PCM test signals, a fake
// FFmpeg program, reading WAV files back with libsndfile, asking ffprobe.
#include <cstdint>
#include <string>
#include <vector>

#include "unit/saves_store/test_support.h"
#include "unit/support/ffprobe.h"

namespace saves_export_test {

// `frames` frames of a 440 Hz tone at `rate`, `channels` interleaved.
std::string tone(int rate, int channels, int frames, std::int16_t amplitude = 8000);

// An executable shell script at `path` with `body` after "#!/bin/sh".
void write_script(const std::string& path, const std::string& body);

struct WavInfo {
  int channels = 0;
  int sample_rate = 0;
  std::int64_t frames = 0;
  std::string data;  // the data chunk, byte for byte
};
// Reads `path` with libsndfile (format and sizes) and its data chunk raw.
WavInfo read_wav(const std::string& path);

using tirsano::testing::probe;
using tirsano::testing::ProbeInfo;

// Lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);

}  // namespace saves_export_test
