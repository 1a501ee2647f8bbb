#include "recording/recording_file.h"

#include "recording/encoder_feed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/output.h"
#include "common/regular_file.h"
#include "common/wav_header.h"
#include "recording/recording_lines.h"

namespace tirsano::recording {
namespace {

constexpr std::uint64_t MAX_WAV_DATA_BYTES = std::numeric_limits<std::uint32_t>::max() - 36;
std::atomic<std::uint64_t> max_data_bytes_override{0};
std::atomic<RecordingWriteCall> write_call{nullptr};
// A second of 768 kHz, 64-channel audio is 98 MB: what is gathered is
// bounded in bytes, not only in time.
constexpr std::int64_t MAX_GATHERED_BYTES = 1024 * 1024;

std::uint64_t max_data_bytes() {
  const std::uint64_t bytes = max_data_bytes_override.load();
  return bytes ? bytes : MAX_WAV_DATA_BYTES;
}

}  // namespace

void set_max_wav_data_bytes_for_tests(std::uint64_t bytes) { max_data_bytes_override.store(bytes); }

void set_recording_write_for_tests(RecordingWriteCall write) { write_call.store(write); }

std::shared_ptr<RecordingFile> RecordingFile::create(std::string path, std::int64_t sample_rate,
                                                     std::int64_t channels, bool say_when_full,
                                                     std::shared_ptr<RecordingStop> stop) {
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
  return std::shared_ptr<RecordingFile>(
      new RecordingFile(path, fd, sample_rate, channels, say_when_full, std::move(stop)));
}

RecordingFile::RecordingFile(std::string path, int fd, std::int64_t sample_rate, std::int64_t channels,
                             bool say_when_full, std::shared_ptr<RecordingStop> stop)
    : path_(std::move(path)),
      sample_rate_(sample_rate),
      channels_(channels),
      flush_bytes_(static_cast<std::size_t>(
          std::min(common::pcm_bytes_per_second(sample_rate, channels), MAX_GATHERED_BYTES))),
      say_when_full_(say_when_full),
      stop_(std::move(stop)),
      fd_(fd) {
  pending_.reserve(flush_bytes_);
}

RecordingFile::~RecordingFile() {
  finish();
  ::close(fd_);
}

void RecordingFile::append(std::string_view pcm) {
  std::lock_guard lock(mutex_);
  if (sealed_.load()) {
    if (!ended_.load() && !pcm.empty()) whole_.store(false);
    return;
  }
  pending_.append(pcm);
  gathered_.store(pending_.size());
  if (pending_.size() >= flush_bytes_) flush_locked();
}

std::int64_t RecordingFile::data_bytes() const {
  if (sealed_.load()) {
    std::lock_guard count(count_mutex_);
    return static_cast<std::int64_t>(sealed_at_.value_or(written_.load()));
  }
  // The written count first: a flush lets go of what it gathered before
  // the count rises, so a reader meanwhile counts less, never a chunk twice.
  const std::uint64_t written = written_.load();
  return static_cast<std::int64_t>(written + gathered_.load());
}

std::int64_t RecordingFile::seal() {
  std::lock_guard count(count_mutex_);
  if (!sealed_at_) {
    sealed_at_ = written_.load();
    sealed_.store(true);
  }
  return static_cast<std::int64_t>(*sealed_at_);
}

std::int64_t RecordingFile::seal_after_writing() {
  {
    std::unique_lock lock(mutex_);
    if (!sealed_.load()) flush_locked();
  }
  return seal();
}

void RecordingFile::drop_gathered_locked() {
  if (!pending_.empty()) whole_.store(false);
  std::string().swap(pending_);
  gathered_.store(0);
}

bool RecordingFile::flush_locked() {
  if (sealed_.load()) {
    drop_gathered_locked();
    return false;
  }
  if (pending_.empty()) return true;
  if (written_.load() + pending_.size() > max_data_bytes())
    return fail_locked(say_when_full_ ? wav_full_line() : "");
  struct Writing {
    std::atomic<bool>& flag;
    explicit Writing(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~Writing() { flag.store(false); }
  } writing(writing_);
  const RecordingWriteCall write = write_call.load();
  if (!common::write_all_fd(fd_, pending_, write ? write : ::write)) return write_failed_locked(errno);
  const std::uint64_t written = written_.load() + pending_.size();
  pending_.clear();
  // Sealed while the write was held: it is not the file's.
  if (sealed_.load()) return restore_sealed_locked();
  const std::string header = common::pcm_wav_header(static_cast<std::uint32_t>(sample_rate_),
                                                    static_cast<std::uint16_t>(channels_),
                                                    static_cast<std::uint32_t>(written));
  const ssize_t header_written = ::pwrite(fd_, header.data(), header.size(), 0);
  if (header_written != static_cast<ssize_t>(header.size())) return write_failed_locked(header_written < 0 ? errno : EIO);
  {
    std::lock_guard count(count_mutex_);
    if (!sealed_at_) {
      // What was gathered is let go before the count rises.
      gathered_.store(0);
      written_.store(written);
      return true;
    }
  }
  return restore_sealed_locked();
}

bool RecordingFile::restore_sealed_locked() {
  whole_.store(false);
  gathered_.store(0);
  std::uint64_t held = 0;
  {
    std::lock_guard count(count_mutex_);
    held = sealed_at_.value_or(written_.load());
  }
  // Best effort: a disk that fails here fails the same way for the save.
  (void)::ftruncate(fd_, static_cast<off_t>(common::WAV_HEADER_BYTES + held));
  const std::string header = common::pcm_wav_header(static_cast<std::uint32_t>(sample_rate_),
                                                    static_cast<std::uint16_t>(channels_),
                                                    static_cast<std::uint32_t>(held));
  (void)::pwrite(fd_, header.data(), header.size(), 0);
  return false;
}

// A full disk and a file-size limit (EFBIG) end up here alike.
bool RecordingFile::write_failed_locked(int err) {
  // A short write before the failure left bytes the header does not count.
  (void)::ftruncate(fd_, static_cast<off_t>(common::WAV_HEADER_BYTES + written_.load()));
  return fail_locked(wav_write_failed_line(path_, err));
}

bool RecordingFile::fail_locked(const std::string& line) {
  failed_.store(true);
  // The file holds what its header counts; what was gathered is not in it.
  drop_gathered_locked();
  whole_.store(false);
  (void)seal();
  if (stop_) {
    // Told by the first cause only; without a line (beside the live
    // encoder) the stop is still the fact.
    (void)stop_->stop([line](double) { return line; });
  } else if (!line.empty()) {
    common::write_stderr_line(line);
  }
  return false;
}

bool RecordingFile::lock_unless_writing(std::unique_lock<std::mutex>& lock) {
  // try_lock may fail with the lock free: tried again for a moment, unless
  // a write holds it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (!lock.try_lock()) {
    if (writing_.load() || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool RecordingFile::finish() {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock_unless_writing(lock)) {
    // A write held by the disk: the file stays as its header counts it, and
    // that write's end appends nothing more.
    (void)seal();
    whole_.store(false);
    return false;
  }
  if (!sealed_.load()) ended_.store(true);
  flush_locked();
  (void)seal();
  return whole_.load() && !failed_.load();
}

RecordingStop::Seal seal_beside_encoder(const std::shared_ptr<RecordingFile>& file,
                                        const std::shared_ptr<EncoderFeed>& feed) {
  return [wav = seal_of(file), weak_file = std::weak_ptr(file),
          weak = std::weak_ptr(feed)](bool write_gathered) -> std::int64_t {
    const std::int64_t wav_held = wav(write_gathered);
    // The WAV's own end (its largest size, a failed write) stops only the
    // stand-in: the encoder records on.
    const auto recording = weak_file.lock();
    if (recording && recording->failed()) return wav_held;
    const auto fed = weak.lock();
    if (!fed || fed->fault()) return wav_held;
    return fed->seal();
  };
}

RecordingStop::Seal seal_of(const std::shared_ptr<RecordingFile>& file) {
  return [weak = std::weak_ptr(file)](bool write_gathered) -> std::int64_t {
    const auto recording = weak.lock();
    if (!recording) return 0;
    return write_gathered ? recording->seal_after_writing() : recording->seal();
  };
}

}  // namespace tirsano::recording
