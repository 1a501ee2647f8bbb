#include "saves/wav_file.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "common/output.h"
#include "common/wav_header.h"

namespace tirsano::saves {
namespace {

void write_all(int fd, std::string_view data, const std::string& path) {
  if (!common::write_all_fd(fd, data))
    throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

}  // namespace

void write_wav_file(const std::string& path, std::span<const std::string> chunks, std::int64_t sample_rate,
                    std::int64_t channels) {
  if (channels < 1 || channels > std::numeric_limits<std::uint16_t>::max() / PCM_SAMPLE_BYTES)
    throw std::invalid_argument("invalid WAV channel count " + std::to_string(channels));
  if (sample_rate <= 0 ||
      sample_rate > std::numeric_limits<std::uint32_t>::max() / (channels * PCM_SAMPLE_BYTES))
    throw std::invalid_argument("invalid WAV sample rate " + std::to_string(sample_rate));

  std::uint64_t data_bytes = 0;
  for (const auto& c : chunks) data_bytes += c.size();
  // The RIFF size field is 32 bits and counts the 36 header bytes after it.
  if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 36)
    throw std::length_error("recording too large for a WAV file");

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path);
  int close_rc = 0;
  try {
    // The sizes are known up front, so the header is final from the start.
    const std::string header = common::pcm_wav_header(static_cast<std::uint32_t>(sample_rate),
                                          static_cast<std::uint16_t>(channels),
                                          static_cast<std::uint32_t>(data_bytes));
    write_all(fd, header, path);
    for (const auto& c : chunks) {
      if (!c.empty()) write_all(fd, c, path);
    }
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  close_rc = ::close(fd);
  if (close_rc != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + path);
  }
}

}  // namespace tirsano::saves
