#include "saves/save_whereabouts.h"

namespace tirsano::saves {

void SaveWhereabouts::transcript_written(const std::string& temp_path, const std::string& path) {
  std::lock_guard lock(mutex_);
  transcript_ = {temp_path, path};
}

void SaveWhereabouts::transcript_placed() {
  std::lock_guard lock(mutex_);
  transcript_.reset();
}

void SaveWhereabouts::audio_at(std::vector<std::pair<std::string, std::string>> files) {
  std::lock_guard lock(mutex_);
  audio_ = std::move(files);
}

void SaveWhereabouts::audio_told() {
  std::lock_guard lock(mutex_);
  audio_.clear();
}

std::vector<std::string> SaveWhereabouts::unplaced_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  // A rename or copy the kernel still holds may yet complete: said.
  if (transcript_) {
    lines.push_back("[warn] the transcript's text is at " + transcript_->first + ", not yet placed as " +
                    transcript_->second + " (should the folder answer later, it may appear there)");
  }
  for (const auto& [what, path] : audio_) {
    lines.push_back("[warn] " + what + " stays at " + path +
                    " (not saved; should the folder answer later, a move under way may still take it into the "
                    "saved session)");
  }
  return lines;
}

}  // namespace tirsano::saves
