#pragma once
// A run's recorded PCM, written through to a WAV file by the recording's
// writer, so memory does not grow with the length of the run. Writes are
// gathered for about a second of audio (at most 1 MiB); each flush also
// brings the header's sizes up to date, so a run that dies leaves a
// playable file holding all but its last second. A write held by the disk
// holds nothing the stop and the save need: the sizes are read without the
// writing lock, and sealing the file (its end, a stop, a writer abandoned)
// never waits for a write. Once sealed the file holds, for good,
// what its header counted then: a held write that returns later is cut
// back off and the header written again, so the header, the file's size
// and the lines about it agree.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/pcm_sink.h"
#include "recording/recording_stop.h"

namespace tirsano::recording {

// Test seam: the largest data a recording holds (0: a WAV file's largest).
void set_max_wav_data_bytes_for_tests(std::uint64_t bytes);
// Test seam: the call that writes the recording's audio (not its header),
// so a test can hold or fail it; none restores write(2).
using RecordingWriteCall = ssize_t (*)(int fd, const void* data, size_t size);
void set_recording_write_for_tests(RecordingWriteCall write);

class RecordingFile final : public common::PcmSink {
 public:
  // Creates a new file at `path` with an empty WAV's header; when the name
  // is taken (an earlier run's file), at the first free name with a number
  // added (see create_new_file_at_free_name). Throws std::invalid_argument
  // for an unusable rate or channel count and std::system_error when the
  // file cannot be made. `say_when_full`: false when something else goes on
  // recording once the file is as large as a WAV file can be (the live
  // encoder), so that "the rest is not recorded" would not be true. `stop`:
  // the run's one fact of where its recording stopped, which a failed write
  // or the largest size sets.
  static std::shared_ptr<RecordingFile> create(std::string path, std::int64_t sample_rate,
                                               std::int64_t channels, bool say_when_full = true,
                                               std::shared_ptr<RecordingStop> stop = nullptr);
  ~RecordingFile() override;
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  // Thread-safe. Once sealed, or once a write failed (said once on
  // standard error), further audio is dropped.
  void append(std::string_view pcm) override;
  // Writes what is gathered and the final sizes, and seals the file. True
  // when the file holds every byte appended. The file stays open. Never
  // waits for a write under way: with one (a disk that holds it) the file
  // is sealed as its header counts it, and this is false.
  bool finish();
  // Seals the file as its header counts it, writing nothing: what is
  // gathered is dropped. Returns the bytes of PCM it holds for good.
  // Never waits for a write.
  std::int64_t seal();
  // On the writer's own thread: writes what is gathered, then seals.
  std::int64_t seal_after_writing();

  const std::string& path() const { return path_; }
  // Open for reading and writing until this object ends, wherever the file
  // has gone since it was made.
  int descriptor() const { return fd_; }
  std::int64_t sample_rate() const { return sample_rate_; }
  std::int64_t channels() const { return channels_; }
  // Bytes of PCM the recording holds: in the file and still gathered.
  // Once sealed, what it holds for good (what its header counts).
  std::int64_t data_bytes() const;
  // A write failed or the file reached a WAV file's largest size: it
  // takes no more audio.
  bool failed() const { return failed_.load(); }

 private:
  RecordingFile(std::string path, int fd, std::int64_t sample_rate, std::int64_t channels, bool say_when_full,
                std::shared_ptr<RecordingStop> stop);
  bool flush_locked();
  // Stops the recording for good, saying `line` unless empty. False.
  bool fail_locked(const std::string& line);
  // The same for a failed write, with the system's text of `err`: what the
  // write left past the header's count is cut off.
  bool write_failed_locked(int err);
  // What is gathered is not in the file.
  void drop_gathered_locked();
  // A write returned after the seal: the file goes back to what the seal
  // counted. False.
  bool restore_sealed_locked();
  // The lock, unless a write holds it (false then).
  bool lock_unless_writing(std::unique_lock<std::mutex>& lock);

  const std::string path_;
  const std::int64_t sample_rate_;
  const std::int64_t channels_;
  const std::size_t flush_bytes_;
  const bool say_when_full_;
  const std::shared_ptr<RecordingStop> stop_;
  // The writer's: appends and flushes, held through their writes.
  mutable std::mutex mutex_;
  // The counts' and the seal's: never held across a call into the system,
  // so a seal never waits for a write.
  mutable std::mutex count_mutex_;
  const int fd_;
  std::string pending_;  // under `mutex_`
  std::atomic<std::uint64_t> gathered_{0};  // pending_'s size
  std::atomic<std::uint64_t> written_{0};   // PCM bytes the header counts
  std::optional<std::uint64_t> sealed_at_;  // under `count_mutex_`
  std::atomic<bool> sealed_{false};
  std::atomic<bool> writing_{false};  // a write is under way
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};  // finish() came: later audio is not the run's
  std::atomic<bool> whole_{true};   // nothing appended is missing
};

// What a stop of the recording seals when `file` is the recording: held
// weakly, since the file holds the stop.
RecordingStop::Seal seal_of(const std::shared_ptr<RecordingFile>& file);

class EncoderFeed;
// The same beside the live encoder, whose file is the session's audio
// while its feed is sound: both stop taking audio, and the length told is
// what the encoder was fed, which its file holds (the WAV may hold less: a
// write the disk held). A feed that ended already, or a stop by the WAV's
// own end (its largest size, a failed write), leaves the WAV's length and
// the encoder recording.
RecordingStop::Seal seal_beside_encoder(const std::shared_ptr<RecordingFile>& file,
                                        const std::shared_ptr<EncoderFeed>& feed);

}  // namespace tirsano::recording
