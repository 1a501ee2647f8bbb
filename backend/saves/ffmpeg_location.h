#pragma once
// Which FFmpeg program the backend starts, for the live encoder and the
// encode after the run: an override from the environment, the desktop
// application's resources, fixed places near the backend, PATH, and finally
// the bare command name (a missing FFmpeg shows when it is started: only
// an absolute path is ever started, so the name is never looked up).
#include <string>

namespace tirsano::saves {

inline constexpr const char* FFMPEG_COMMAND_NAME = "ffmpeg";

// Evaluated afresh on every call; never fails, reports nothing. Only an
// executable regular file is accepted at each place, and its path is
// returned absolute (a relative one taken against the working directory).
std::string resolve_ffmpeg_path();

// An override's value with surrounding white space, then double quotes, then
// single quotes removed from both ends.
std::string _strip_path_override(const std::string& value);

}  // namespace tirsano::saves
