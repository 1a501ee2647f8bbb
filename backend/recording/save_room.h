#pragma once
// The recording leaves room for the save. The run's audio is written into
// the saves folder as it comes; on a nearly full disk it would take the
// space the transcript and its saves-list entry need at the stop, and the
// session's most valuable file would lose to its own audio. So the audio
// stops, told once, when the folder's free space would fall below what the
// save needs: the transcript so far, the saves list with its backup through
// each of the save's rewrites (the entry, its audio link, the AI title),
// what the live encoder still writes, the copy of a recording whose folder
// went away, and a margin.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/pcm_sink.h"
#include "common/threads.h"
#include "recording/recording_file.h"
#include "recording/recording_stop.h"
#include "common/regular_file.h"

namespace tirsano::recording {

// Kept free beyond what is counted: the recording's last gathered second,
// the live file's own headers.
inline constexpr std::uint64_t SAVE_ROOM_MARGIN_BYTES = 4u << 20;
// The list grows by one entry and its audio link (and by the AI title's
// patch when one is asked for).
inline constexpr std::uint64_t SAVES_LIST_GROWTH_BYTES = 64u << 10;
// The saved transcript per byte of the final tokens held in memory: the
// file escapes every character outside ASCII (up to 12 bytes for 4) and
// adds each word's time and each chunk's keys.
inline constexpr std::uint64_t TRANSCRIPT_BYTES_PER_HELD_BYTE = 3;
// The free space is looked at no more often than this, or sooner once the
// audio recorded since the last look could have taken half of what was
// spare then.
inline constexpr std::chrono::seconds SAVE_ROOM_CHECK_INTERVAL{2};

// `blocks` of `block_bytes` each, at most the largest count: a file system
// (a FUSE daemon's, a network share's) may report counts whose product
// wraps, and a disk that looked full would stop the recording for nothing.
std::uint64_t free_bytes_of(std::uint64_t blocks, std::uint64_t block_bytes);

// The free bytes of the file system that holds `path`, or of its nearest
// folder that exists (the saves folder may have been removed mid-run);
// none when nothing can be asked.
std::optional<std::uint64_t> free_bytes_at(const std::string& path);

// What the recording writes and the save may write besides the transcript.
struct SaveRoomFiles {
  // The run's WAV recording, in the saves folder; none when not recorded.
  std::shared_ptr<const RecordingFile> wav;
  // The live encoder's file: its path, the descriptor held on it, and how
  // much it grows by at most for a second of audio; none without one.
  std::optional<std::string> live_path;
  std::shared_ptr<const common::FileDescriptor> live_file;
  std::int64_t live_bytes_per_second = 0;
  // The save asks for an AI title, which patches the list once more.
  bool ai_title = false;
};

// Where the free bytes come from: free_bytes_at, or a test's stand-in.
using FreeBytes = std::optional<std::uint64_t> (*)(const std::string& path);

class SaveRoom final : public common::PcmSink {
 public:
  // Records into `recording` for as long as the saves folder has room.
  // `bytes_per_second` of the PCM, to tell what the live encoder makes of
  // it; `stop`, the run's one fact of where its recording stopped, which
  // running out of room sets, telling where. From `run_stopped` on (the
  // run's stop), the file system is no longer asked: only the save touches
  // the saves folder then, and a folder that hangs would hold the
  // recording's last chunks. What is recorded after it is measured against
  // what was spare at the last look.
  SaveRoom(std::shared_ptr<common::PcmSink> recording, std::string saves_dir, std::int64_t bytes_per_second,
           std::shared_ptr<RecordingStop> stop, SaveRoomFiles files = {}, FreeBytes free_bytes = free_bytes_at,
           std::shared_ptr<const common::Event> run_stopped = nullptr);

  // Thread-safe; once the room ran out, `pcm` is dropped.
  void append(std::string_view pcm) override;
  bool wait_for_room(std::size_t bytes, std::chrono::steady_clock::time_point deadline,
                     const common::Event* cancel = nullptr) override {
    return stopped_.load() || recording_->wait_for_room(bytes, deadline, cancel);
  }
  // The bytes the final tokens take in memory now, from the thread that
  // holds them.
  void set_held_token_bytes(std::uint64_t bytes);
  // What the save needs at the moment.
  std::uint64_t bytes_the_save_needs() const;
  bool stopped() const { return stopped_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  // False when the room ran out: `free` then gets the free bytes found.
  bool room_left_locked(std::uint64_t& free);
  // After the run's stop: whether `pcm_bytes` more fit in what was spare
  // at the last look; `free` then gets what is left of what it found.
  bool room_left_after_stop_locked(std::uint64_t pcm_bytes, std::uint64_t& free) const;
  std::uint64_t bytes_the_save_needs_locked() const;
  // The most the live file holds once `pcm_bytes` of audio are encoded.
  std::uint64_t live_file_bound(std::uint64_t pcm_bytes) const;
  // What `pcm_bytes` more of the recording take on disk: in the WAV and
  // in the live file.
  std::uint64_t disk_bytes_for(std::uint64_t pcm_bytes) const;
  // What the live encoder still writes for the audio recorded so far, and
  // the copy the save makes of a recording whose folder went away.
  std::uint64_t audio_bytes_to_come() const;

  const std::shared_ptr<common::PcmSink> recording_;
  const std::shared_ptr<RecordingStop> stop_;
  const std::string saves_dir_;
  const std::int64_t bytes_per_second_;
  const SaveRoomFiles files_;
  const FreeBytes free_bytes_;
  const std::shared_ptr<const common::Event> run_stopped_;
  std::atomic<std::uint64_t> held_token_bytes_{0};
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::uint64_t recorded_bytes_ = 0;
  bool checked_ = false;
  Clock::time_point checked_at_{};
  std::uint64_t recorded_at_check_ = 0;
  std::uint64_t spare_at_check_ = 0;
  std::uint64_t free_at_check_ = 0;
};

}  // namespace tirsano::recording
