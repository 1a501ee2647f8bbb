#pragma once
// Where a save's files are while it runs, for the thread that gives the
// save up at the stop's bound: what it had not placed yet stays where the
// run left it, and the lines say where.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tirsano::saves {

class SaveWhereabouts {
 public:
  // The transcript's text is written in full under `temp_path`, being
  // placed as `path`.
  void transcript_written(const std::string& temp_path, const std::string& path);
  void transcript_placed();
  // The run's audio files, each `what` ("the audio recording") at `path`,
  // until the save has taken them and told where they went.
  void audio_at(std::vector<std::pair<std::string, std::string>> files);
  void audio_told();
  // One "[warn] ..." line for each file not placed: where it is now.
  std::vector<std::string> unplaced_lines() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> transcript_;
  std::vector<std::pair<std::string, std::string>> audio_;
};

}  // namespace tirsano::saves
