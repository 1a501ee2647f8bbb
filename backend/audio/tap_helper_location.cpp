#include "audio/tap_helper_location.h"

#include <climits>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/audio_errors.h"
#include "common/env.h"
#include "common/paths.h"
#include "common/program_files.h"
#include "common/text.h"

namespace tirsano::audio {
namespace {

std::string parent_dir(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

void _audio_tap_candidates(const std::function<bool(const std::string&)>& visit) {
  std::string explicit_path = common::trim(common::env_get_or_empty("TIRSANO_AUDIO_TAP_PATH"));
  if (!explicit_path.empty() && visit(explicit_path)) return;
  for (const char* name : {"TIRSANO_RESOURCES_PATH", "ELECTRON_RESOURCES_PATH"}) {
    std::string root = common::trim(common::env_get_or_empty(name));
    if (root.empty()) continue;
    if (visit(common::join_path(common::join_path(common::join_path(root, "bin"), "mac"), AUDIO_TAP_NAME))) return;
  }
  // This platform reports the executable's path with its links resolved, so
  // both remaining candidates start from the same folder.
  std::string exe = common::running_program_path();
  if (exe.empty()) return;
  std::string exe_dir = parent_dir(exe);
  if (visit(common::join_path(parent_dir(exe_dir), AUDIO_TAP_NAME))) return;
  std::string build = exe_dir;
  for (const char* part : {"..", "..", "..", "desktop-mac", "native", "audio-tap", "build", AUDIO_TAP_NAME})
    build = common::join_path(build, part);
  visit(build);
}

std::string resolve_audio_tap_path() {
  std::string found;
  _audio_tap_candidates([&](const std::string& candidate) {
    found = common::executable_program_path(candidate).value_or("");
    return !found.empty();
  });
  if (found.empty()) throw AudioOsError(std::string(AUDIO_TAP_NAME) + " was not found");
  return found;
}

}  // namespace tirsano::audio
