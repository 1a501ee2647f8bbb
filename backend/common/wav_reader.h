#pragma once
// Reading the WAV file of a file-input run. Only 16-bit PCM is accepted:
// the provider is told the audio is 16-bit PCM, and the audio clock counts
// 2-byte samples, so any other sample format is refused when the file opens.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace tirsano::common {

// The largest rate and channel count a file may declare.
inline constexpr int MAX_WAV_SAMPLE_RATE = 768000;
inline constexpr int MAX_WAV_CHANNELS = 64;
// The most bytes one read of a WAV file takes at once, whatever its rate and
// channel count (a 768 kHz, 64-channel second is 98 MB).
inline constexpr std::size_t WAV_READ_MAX_BYTES = 256 * 1024;

class WavError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WavReader {
 public:
  // Throws WavError for a file that is missing, unreadable, not a WAV file,
  // not 16-bit PCM, or with a rate or channel count beyond the bounds above.
  static std::unique_ptr<WavReader> open(const std::string& path);
  virtual ~WavReader();

  std::int64_t sample_rate() const { return sample_rate_; }
  std::int64_t channels() const { return channels_; }
  std::int64_t sample_width() const { return 2; }
  std::int64_t total_frames() const { return total_frames_; }

  // Replaces `out` with up to `frames` whole frames of 16-bit little-endian
  // interleaved samples; empty at the end of the data. Throws WavError when
  // reading fails.
  virtual void read_frames(std::int64_t frames, std::string& out);
  // Moves the read position to frame `frame` (0 to total_frames()); throws
  // WavError when that fails.
  virtual void set_pos(std::int64_t frame);

 protected:
  WavReader();
  std::int64_t sample_rate_ = 0;
  std::int64_t channels_ = 0;
  std::int64_t total_frames_ = 0;

 private:
  struct File;
  std::unique_ptr<File> file_;
};

}  // namespace tirsano::common
