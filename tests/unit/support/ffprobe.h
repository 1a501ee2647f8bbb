#pragma once
// ffprobe's view of an audio file, for the tests that check a file plays.
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "common/child_process.h"
#include "unit/support/child_programs.h"

namespace tirsano::testing {

struct ProbeInfo {
  std::string codec;
  int channels = 0;
  int sample_rate = 0;
  double duration_s = 0;
};

// ffprobe's view of the first audio stream; codec empty when it fails.
inline ProbeInfo probe(const std::string& path) {
  common::ChildOptions options;
  options.stderr_mode = common::ChildStream::Null;
  auto child = common::ChildProcess::spawn(
      {program_path("ffprobe"), "-v", "error", "-select_streams", "a:0", "-show_entries",
       "stream=codec_name,channels,sample_rate:format=duration", "-of", "default=noprint_wrappers=1", path},
      options);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  child->wait_for(std::chrono::seconds(30));
  ProbeInfo info;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") info.codec = value;
    if (key == "channels") info.channels = std::stoi(value);
    if (key == "sample_rate") info.sample_rate = std::stoi(value);
    if (key == "duration" && value != "N/A") info.duration_s = std::stod(value);
  }
  return info;
}

}  // namespace tirsano::testing
