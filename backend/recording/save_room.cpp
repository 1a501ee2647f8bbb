#include "recording/save_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "common/output.h"
#include "common/paths.h"
#include "common/wav_header.h"
#include "recording/recording_lines.h"
#include "saves/appdata.h"
#include "saves/saves_list_entries.h"
#include "saves/saves_list_file.h"

namespace tirsano::recording {

std::uint64_t free_bytes_of(std::uint64_t blocks, std::uint64_t block_bytes) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(blocks, block_bytes, &bytes)) return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

std::optional<std::uint64_t> free_bytes_at(const std::string& path) {
  std::filesystem::path at(path);
  for (;;) {
    struct statvfs fs {};
    if (::statvfs(at.c_str(), &fs) == 0) return free_bytes_of(fs.f_bavail, fs.f_frsize);
    if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
}

SaveRoom::SaveRoom(std::shared_ptr<common::PcmSink> recording, std::string saves_dir, std::int64_t bytes_per_second,
                   std::shared_ptr<RecordingStop> stop, SaveRoomFiles files, FreeBytes free_bytes,
                   std::shared_ptr<const common::Event> run_stopped)
    : recording_(std::move(recording)),
      stop_(stop ? std::move(stop) : std::make_shared<RecordingStop>(bytes_per_second)),
      saves_dir_(std::move(saves_dir)),
      bytes_per_second_(bytes_per_second),
      files_(std::move(files)),
      free_bytes_(free_bytes),
      run_stopped_(std::move(run_stopped)) {}

void SaveRoom::set_held_token_bytes(std::uint64_t bytes) { held_token_bytes_.store(bytes, std::memory_order_relaxed); }

std::uint64_t SaveRoom::live_file_bound(std::uint64_t pcm_bytes) const {
  if (!files_.live_file || bytes_per_second_ <= 0) return 0;
  const double seconds = static_cast<double>(pcm_bytes) / static_cast<double>(bytes_per_second_);
  return static_cast<std::uint64_t>(seconds * static_cast<double>(files_.live_bytes_per_second));
}

std::uint64_t SaveRoom::disk_bytes_for(std::uint64_t pcm_bytes) const {
  return (files_.wav ? pcm_bytes : 0) + live_file_bound(pcm_bytes);
}

std::uint64_t SaveRoom::audio_bytes_to_come() const {
  std::uint64_t live_written = 0;
  struct stat st {};
  if (files_.live_file && ::fstat(files_.live_file->get(), &st) == 0)
    live_written = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t live_final = std::max(live_written, live_file_bound(recorded_bytes_));
  // The save copies one of the two (the one kept) when its folder went away.
  std::uint64_t copy = 0;
  if (files_.wav && !common::names_open_file(files_.wav->path(), files_.wav->descriptor()))
    copy = common::WAV_HEADER_BYTES + static_cast<std::uint64_t>(std::max<std::int64_t>(files_.wav->data_bytes(), 0));
  if (files_.live_file && files_.live_path && !common::names_open_file(*files_.live_path, files_.live_file->get()))
    copy = std::max(copy, live_final);
  return (live_final - live_written) + copy;
}

std::uint64_t SaveRoom::bytes_the_save_needs() const {
  std::lock_guard lock(mutex_);
  return bytes_the_save_needs_locked();
}

std::uint64_t SaveRoom::bytes_the_save_needs_locked() const {
  std::uint64_t list_bytes = 0;
  struct stat st {};
  if (::stat(common::join_path(saves_dir_, saves::SAVES_LIST_FILE_NAME).c_str(), &st) == 0 && st.st_size > 0)
    list_bytes = static_cast<std::uint64_t>(st.st_size);
  // Each rewrite of the list writes a new copy beside it before the old one
  // goes, then the backup the same way: at the last rewrite the list and a
  // backup made new hold the growth of every rewrite, and one more copy is
  // being written.
  const std::uint64_t list_growth = SAVES_LIST_GROWTH_BYTES + (files_.ai_title ? saves::AI_PATCH_MAX_BYTES : 0);
  return TRANSCRIPT_BYTES_PER_HELD_BYTE * held_token_bytes_.load(std::memory_order_relaxed) + 2 * list_bytes +
         3 * list_growth + audio_bytes_to_come() + SAVE_ROOM_MARGIN_BYTES;
}

void SaveRoom::append(std::string_view pcm) {
  std::uint64_t free = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopped_.load()) return;
    const bool room = run_stopped_ && run_stopped_->is_set() ? room_left_after_stop_locked(pcm.size(), free)
                                                              : room_left_locked(free);
    if (room) recorded_bytes_ += pcm.size();
    stopped_.store(!room);
  }
  if (!stopped_.load()) {
    recording_->append(pcm);
    return;
  }
  // On the writer's thread: what the recording gathered goes in first, so
  // the length told is what it holds.
  (void)stop_->stop([free](double seconds) { return save_room_stopped_line(seconds, free); },
                    /*write_gathered=*/true);
}

bool SaveRoom::room_left_locked(std::uint64_t& free) {
  const Clock::time_point now = Clock::now();
  const bool due = !checked_ || now - checked_at_ >= SAVE_ROOM_CHECK_INTERVAL ||
                   2 * disk_bytes_for(recorded_bytes_ - recorded_at_check_) >= spare_at_check_;
  if (!due) return true;
  const std::optional<std::uint64_t> found = free_bytes_(saves_dir_);
  // A file system that cannot say leaves the recording as it was.
  if (!found) return true;
  const std::uint64_t needed = bytes_the_save_needs_locked();
  checked_ = true;
  checked_at_ = now;
  recorded_at_check_ = recorded_bytes_;
  free_at_check_ = *found;
  if (*found > needed) {
    spare_at_check_ = *found - needed;
    return true;
  }
  free = *found;
  return false;
}

bool SaveRoom::room_left_after_stop_locked(std::uint64_t pcm_bytes, std::uint64_t& free) const {
  // Never looked: nothing is known, as of a file system that cannot say.
  if (!checked_) return true;
  const std::uint64_t since = disk_bytes_for(recorded_bytes_ + pcm_bytes - recorded_at_check_);
  if (since <= spare_at_check_) return true;
  free = free_at_check_ - std::min(since, free_at_check_);
  return false;
}

}  // namespace tirsano::recording
