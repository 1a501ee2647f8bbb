#pragma once
// The recording leaves room for the save. The run's audio is written into
// the saves folder as it comes; on a nearly full disk it would take the
// space the transcript and its saves-list entry need at the stop, and the
// session's most valuable file would lose to its own audio. So the audio
// stops, told once, when the folder's free space would fall below what the
// save needs: the transcript so far, the saves list written twice (the list
// and its backup, each through a temporary file), and a margin.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/pcm_sink.h"

namespace tirsano::modes {

// Kept free beyond the transcript and the list: the recording's last
// gathered second, the live encoder's index at its finish, the AI title's
// patch of the list.
inline constexpr std::uint64_t SAVE_ROOM_MARGIN_BYTES = 4u << 20;
// The list grows by one entry and, later, its title and summary.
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

class SaveRoom final : public common::PcmSink {
 public:
  // Records into `recording` for as long as the saves folder has room.
  // `bytes_per_second` of the PCM, to tell where in the audio it stopped.
  SaveRoom(std::shared_ptr<common::PcmSink> recording, std::string saves_dir, std::int64_t bytes_per_second);

  // Thread-safe; once the room ran out, `pcm` is dropped.
  void append(std::string_view pcm) override;
  // The bytes the final tokens take in memory now, from the thread that
  // holds them.
  void set_held_token_bytes(std::uint64_t bytes);
  // What the save needs at the moment.
  std::uint64_t bytes_the_save_needs() const;
  bool stopped() const { return stopped_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  // False (and the line said) when the room ran out.
  bool room_left_locked();

  const std::shared_ptr<common::PcmSink> recording_;
  const std::string saves_dir_;
  const std::int64_t bytes_per_second_;
  std::atomic<std::uint64_t> held_token_bytes_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::uint64_t recorded_bytes_ = 0;
  bool checked_ = false;
  Clock::time_point checked_at_{};
  std::uint64_t recorded_at_check_ = 0;
  std::uint64_t spare_at_check_ = 0;
};

}  // namespace tirsano::modes
