#include "recording/recording_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "common/output.h"
#include "common/regular_file.h"
#include "common/wav_header.h"

namespace tirsano::recording {
namespace {

constexpr std::uint64_t MAX_WAV_DATA_BYTES = std::numeric_limits<std::uint32_t>::max() - 36;
std::atomic<std::uint64_t> max_data_bytes_override{0};
// A second of 768 kHz, 64-channel audio is 98 MB: what is gathered is
// bounded in bytes, not only in time.
constexpr std::int64_t MAX_GATHERED_BYTES = 1024 * 1024;

std::uint64_t max_data_bytes() {
  const std::uint64_t bytes = max_data_bytes_override.load();
  return bytes ? bytes : MAX_WAV_DATA_BYTES;
}

}  // namespace

void set_max_wav_data_bytes_for_tests(std::uint64_t bytes) { max_data_bytes_override.store(bytes); }

std::shared_ptr<RecordingFile> RecordingFile::create(std::string path, std::int64_t sample_rate,
                                                     std::int64_t channels, bool say_when_full) {
  if (channels < 1 || channels > std::numeric_limits<std::uint16_t>::max() / common::PCM_SAMPLE_BYTES)
    throw std::invalid_argument("invalid WAV channel count " + std::to_string(channels));
  if (sample_rate <= 0 || sample_rate > std::numeric_limits<std::uint32_t>::max() / (channels * common::PCM_SAMPLE_BYTES))
    throw std::invalid_argument("invalid WAV sample rate " + std::to_string(sample_rate));
  // Readable too: the save copies the recording from this descriptor when
  // its name is gone (its folder moved or removed).
  common::RegularFileOpen created = common::create_new_file_at_free_name(path, 0644, O_RDWR);
  if (!created) throw std::system_error(created.error, std::generic_category(), "cannot create " + path);
  const int fd = created.fd.release();
  const std::string header =
      common::pcm_wav_header(static_cast<std::uint32_t>(sample_rate), static_cast<std::uint16_t>(channels), 0);
  if (!common::write_all_fd(fd, header)) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + path);
  }
  return std::shared_ptr<RecordingFile>(new RecordingFile(path, fd, sample_rate, channels, say_when_full));
}

RecordingFile::RecordingFile(std::string path, int fd, std::int64_t sample_rate, std::int64_t channels,
                             bool say_when_full)
    : path_(std::move(path)),
      sample_rate_(sample_rate),
      channels_(channels),
      flush_bytes_(static_cast<std::size_t>(std::min(common::pcm_bytes_per_second(sample_rate, channels), MAX_GATHERED_BYTES))),
      say_when_full_(say_when_full),
      fd_(fd) {
  pending_.reserve(flush_bytes_);
}

RecordingFile::~RecordingFile() {
  finish();
  ::close(fd_);
}

void RecordingFile::append(std::string_view pcm) {
  std::lock_guard lock(mutex_);
  if (finished_.load() || failed_.load()) return;
  pending_.append(pcm);
  gathered_.store(pending_.size());
  if (pending_.size() >= flush_bytes_) flush_locked();
}

std::int64_t RecordingFile::data_bytes() const {
  const std::uint64_t gathered = finished_.load() || failed_.load() ? 0 : gathered_.load();
  return static_cast<std::int64_t>(written_.load() + gathered);
}

bool RecordingFile::flush_locked() {
  if (failed_) return false;
  if (written_ + pending_.size() > max_data_bytes())
    return fail_locked(say_when_full_
                           ? "[warn] audio recording reached the largest size a WAV file can hold; the rest is not recorded"
                           : "");
  if (!pending_.empty() && !common::write_all_fd(fd_, pending_)) return write_failed_locked(errno);
  const std::uint64_t written = written_.load() + pending_.size();
  pending_.clear();
  const std::string header = common::pcm_wav_header(static_cast<std::uint32_t>(sample_rate_),
                                            static_cast<std::uint16_t>(channels_),
                                            static_cast<std::uint32_t>(written));
  const ssize_t header_written = ::pwrite(fd_, header.data(), header.size(), 0);
  if (header_written != static_cast<ssize_t>(header.size())) return write_failed_locked(header_written < 0 ? errno : EIO);
  // Counted once the header says so, and what was gathered let go first: a
  // reader meanwhile counts less than the file holds, never a chunk twice.
  gathered_.store(0);
  written_.store(written);
  return true;
}

// A full disk and a file-size limit (EFBIG) end up here alike.
bool RecordingFile::write_failed_locked(int err) {
  return fail_locked("[warn] audio recording stopped: " +
                     std::string(std::system_error(err, std::generic_category(), "cannot write " + path_).what()));
}

bool RecordingFile::fail_locked(const std::string& line) {
  failed_.store(true);
  // The file holds what its header counts; what was gathered is not in it.
  std::string().swap(pending_);
  gathered_.store(0);
  if (!line.empty()) common::write_stderr_line(line);
  return false;
}

bool RecordingFile::finish() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A write held by the disk: the file stays as its header counts it, and
    // that write's end appends nothing more.
    finished_.store(true);
    return false;
  }
  if (finished_.load()) return !failed_.load() && gathered_.load() == 0;
  flush_locked();
  finished_.store(true);
  return !failed_.load();
}

}  // namespace tirsano::recording
