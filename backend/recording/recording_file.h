#pragma once
// A run's recorded PCM, written through to a WAV file by the recording's
// writer, so memory does not grow with the length of the run. Writes are
// gathered for about a second of audio (at most 1 MiB); each flush also
// brings the header's sizes up to date, so a run that dies leaves a
// playable file holding all but its last second. A write held by the disk
// holds nothing the stop and the save need: the sizes are read without the
// writing lock, and the end takes that lock only when it is free.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/pcm_sink.h"

namespace tirsano::recording {

// Test seam: the largest data a recording holds (0: a WAV file's largest).
void set_max_wav_data_bytes_for_tests(std::uint64_t bytes);

class RecordingFile final : public common::PcmSink {
 public:
  // Creates a new file at `path` with an empty WAV's header; when the name
  // is taken (an earlier run's file), at the first free name with a number
  // added (see create_new_file_at_free_name). Throws std::invalid_argument
  // for an unusable rate or channel count and std::system_error when the
  // file cannot be made. `say_when_full`: false
  // when something else goes on recording once the file is as large as a
  // WAV file can be (the live encoder), so that "the rest is not recorded"
  // would not be true.
  static std::shared_ptr<RecordingFile> create(std::string path, std::int64_t sample_rate,
                                               std::int64_t channels, bool say_when_full = true);
  ~RecordingFile() override;
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  // Thread-safe. After finish(), or once a write failed (said once on
  // standard error), further audio is dropped.
  void append(std::string_view pcm) override;
  // Writes what is gathered and the final sizes; later audio is dropped.
  // True when the file holds every byte appended. The file stays open.
  // Never waits for a write under way: with one (a disk that holds it) the
  // file is left as its header counts it, and this is false.
  bool finish();
  // Ends it without writing (its writer was left behind): the file stays as
  // its header counts it, and later audio is dropped.
  void leave() { finished_.store(true); }

  const std::string& path() const { return path_; }
  // Open for reading and writing until this object ends, wherever the file
  // has gone since it was made.
  int descriptor() const { return fd_; }
  std::int64_t sample_rate() const { return sample_rate_; }
  std::int64_t channels() const { return channels_; }
  // Bytes of PCM the recording holds: in the file and still gathered.
  // After a failed write or an end that could not write, only those in
  // the file (what its header counts).
  std::int64_t data_bytes() const;

 private:
  RecordingFile(std::string path, int fd, std::int64_t sample_rate, std::int64_t channels, bool say_when_full);
  bool flush_locked();
  // Stops the recording for good, saying `line` unless empty. False.
  bool fail_locked(const std::string& line);
  // The same for a failed write, with the system's text of `err`.
  bool write_failed_locked(int err);

  const std::string path_;
  const std::int64_t sample_rate_;
  const std::int64_t channels_;
  const std::size_t flush_bytes_;
  const bool say_when_full_;
  mutable std::mutex mutex_;
  const int fd_;
  std::string pending_;  // under `mutex_`
  std::atomic<std::uint64_t> gathered_{0};  // pending_'s size
  std::atomic<std::uint64_t> written_{0};   // PCM bytes in the file
  std::atomic<bool> failed_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace tirsano::recording
