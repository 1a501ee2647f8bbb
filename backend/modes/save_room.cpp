#include "modes/save_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>
#include <limits>

#include "common/output.h"
#include "saves/appdata.h"
#include "saves/saves_list_file.h"

namespace tirsano::modes {
namespace {

std::string mib_text(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1u << 20));
  return text;
}

}  // namespace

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

SaveRoom::SaveRoom(std::shared_ptr<common::PcmSink> recording, std::string saves_dir, std::int64_t bytes_per_second)
    : recording_(std::move(recording)), saves_dir_(std::move(saves_dir)), bytes_per_second_(bytes_per_second) {}

void SaveRoom::set_held_token_bytes(std::uint64_t bytes) { held_token_bytes_.store(bytes, std::memory_order_relaxed); }

std::uint64_t SaveRoom::bytes_the_save_needs() const {
  std::uint64_t list_bytes = 0;
  struct stat st {};
  if (::stat(saves::join_path(saves_dir_, saves::SAVES_LIST_FILE_NAME).c_str(), &st) == 0 && st.st_size > 0)
    list_bytes = static_cast<std::uint64_t>(st.st_size);
  return TRANSCRIPT_BYTES_PER_HELD_BYTE * held_token_bytes_.load(std::memory_order_relaxed) +
         2 * (list_bytes + SAVES_LIST_GROWTH_BYTES) + SAVE_ROOM_MARGIN_BYTES;
}

void SaveRoom::append(std::string_view pcm) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_.load() || !room_left_locked()) return;
    recorded_bytes_ += pcm.size();
  }
  recording_->append(pcm);
}

bool SaveRoom::room_left_locked() {
  const Clock::time_point now = Clock::now();
  const bool due = !checked_ || now - checked_at_ >= SAVE_ROOM_CHECK_INTERVAL ||
                   2 * (recorded_bytes_ - recorded_at_check_) >= spare_at_check_;
  if (!due) return true;
  const std::optional<std::uint64_t> free = free_bytes_at(saves_dir_);
  // A file system that cannot say leaves the recording as it was.
  if (!free) return true;
  const std::uint64_t needed = bytes_the_save_needs();
  checked_ = true;
  checked_at_ = now;
  recorded_at_check_ = recorded_bytes_;
  if (*free > needed) {
    spare_at_check_ = *free - needed;
    return true;
  }
  stopped_.store(true);
  const double seconds =
      bytes_per_second_ > 0 ? static_cast<double>(recorded_bytes_) / static_cast<double>(bytes_per_second_) : 0.0;
  char at[48];
  std::snprintf(at, sizeof at, "%.1f s", seconds);
  common::write_stderr_line(std::string("[warn] audio recording stopped at ") + at + ": " + mib_text(*free) +
                            " free in the saves folder, which the save needs for the transcript and the saves list");
  return false;
}

}  // namespace tirsano::modes
