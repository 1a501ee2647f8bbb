#pragma once
// The app-data folders shared with the desktop shell, the session timestamp
// and atomic JSON writes (a reader never sees a half-written file, and a
// failed write leaves the old file as it was).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_output.h"
#include "net/io_limit.h"

namespace tirsano::saves {

using ordered_json = common::ordered_json;

// Waits between rename attempts on EACCES/EPERM; the last entry (none) marks
// the final attempt.
inline constexpr std::array<std::optional<double>, 9> _REPLACE_RETRY_DELAYS_S = {
    0.025, 0.05, 0.1, 0.2, 0.4, 0.8, 1.2, 1.6, std::nullopt};

// <APPDATA>/tirsano when APPDATA is set and not empty, else
// ~/Library/Application Support/tirsano; created on every call. Creation
// failures throw std::system_error.
std::string get_base_appdata_dir();
std::string get_appdata_dir();
// Creates `p` with its parents, ignoring every failure.
std::string _ensure_dir(const std::string& p);
std::string get_saves_dir();
std::string get_logs_dir();

// Local time as YYYYMMDD_HHMMSS.
std::string get_formatted_timestamp();
// A session timestamp none of whose files (transcript, AAC or WAV audio)
// exists yet in `saves_dir`: a save in the same second as an earlier one
// takes the next free second instead of overwriting it, and an audio file
// an interrupted save left is never replaced.
std::string get_unused_session_timestamp(const std::string& saves_dir);
// "processed_transcription_" + timestamp + `extension`.
std::string session_file_name(const std::string& timestamp, const char* extension);
// "processed_transcription_" + timestamp + ".json".
std::string transcript_file_name(const std::string& timestamp);

// Temporary file, flush, fsync, rename over `path` (retried on EACCES/EPERM).
// Throws std::system_error; `path` is then unchanged and the temporary file
// removed. With `stop`, the syncs end by its bound: false when the file was
// placed but its sync did not return in time.
bool write_json_atomic(const std::string& path, const ordered_json& data, const net::StopBound* stop = nullptr);

}  // namespace tirsano::saves
