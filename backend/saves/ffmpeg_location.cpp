#include "saves/ffmpeg_location.h"

#include <filesystem>
#include <vector>

#include "common/env.h"
#include "common/program_files.h"
#include "common/text.h"

namespace tirsano::saves {
namespace {

namespace fs = std::filesystem;

std::string strip_char(const std::string& s, char c) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string _strip_path_override(const std::string& value) {
  return strip_char(strip_char(common::trim(value), '"'), '\'');
}

std::string resolve_ffmpeg_path() {
  for (const char* name : {"FFMPEG_PATH", "TIRSANO_FFMPEG_PATH"}) {
    try {
      auto value = common::env_get(name);
      if (!value) continue;
      if (auto program = common::executable_program_path(_strip_path_override(*value))) return *program;
    } catch (const std::exception&) {
    }
  }

  std::vector<std::string> candidates;
  try {
    std::string resources_root = common::env_get_or_empty("TIRSANO_RESOURCES_PATH");
    if (resources_root.empty()) resources_root = common::env_get_or_empty("ELECTRON_RESOURCES_PATH");
    if (!resources_root.empty()) candidates.push_back((fs::path(resources_root) / "bin" / "mac" / "ffmpeg").string());
  } catch (const std::exception&) {
  }

  const std::string program = common::running_program_path();
  if (!program.empty()) {
    try {
      const fs::path root = fs::absolute(fs::path(program).parent_path().parent_path().parent_path()).lexically_normal();
      candidates.push_back((root / "bin" / "mac" / "ffmpeg").string());
      candidates.push_back((root / "ffmpeg" / "ffmpeg").string());
      candidates.push_back((root / "ffmpeg" / "bin" / "ffmpeg").string());
    } catch (const std::exception&) {
    }
  }

  try {
    if (auto found = common::find_executable_on_path(FFMPEG_COMMAND_NAME)) candidates.push_back(*found);
  } catch (const std::exception&) {
    return FFMPEG_COMMAND_NAME;
  }

  for (const auto& candidate : candidates) {
    if (auto program = common::executable_program_path(candidate)) return *program;
  }
  return FFMPEG_COMMAND_NAME;
}

}  // namespace tirsano::saves
