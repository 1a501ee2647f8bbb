#include "saves/wav_file.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "common/output.h"

namespace tirsano::saves {
namespace {

void put_u16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

std::string wav_header(std::uint32_t rate, std::uint16_t channels, std::uint32_t data_bytes) {
  std::string h;
  h.reserve(WAV_HEADER_BYTES);
  h += "RIFF";
  put_u32(h, 36 + data_bytes);
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);  // PCM
  put_u16(h, channels);
  put_u32(h, rate);
  put_u32(h, rate * channels * PCM_SAMPLE_BYTES);
  put_u16(h, static_cast<std::uint32_t>(channels * PCM_SAMPLE_BYTES));
  put_u16(h, PCM_SAMPLE_BYTES * 8);
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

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
    const std::string header = wav_header(static_cast<std::uint32_t>(sample_rate),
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
