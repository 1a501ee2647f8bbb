#pragma once
// The saved session's audio file, named after its timestamp like the
// transcript: the live-encoded AAC file moved in, or the recorded PCM
// written as WAV or encoded to AAC by FFmpeg (WAV when that fails), then
// linked in the session's saves-list entry. Nothing here throws.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/io_limit.h"
#include "saves/recorded_pcm.h"
#include "saves/save_whereabouts.h"

namespace tirsano::saves {

inline constexpr const char* STREAMED_AUDIO_PATH_ENV = "TIRSANO_STREAMED_AUDIO_PATH";
inline constexpr std::size_t LIVE_FILE_COPY_BLOCK_BYTES = 1048576;
// The encode after the run gets this long plus half the recording's
// duration; a stuck encoder must not hang the save for ever. After a stop it
// gets no more than what is left of the stop's bound, less what placing the
// WAV instead and the save's later steps need.
inline constexpr double FFMPEG_ENCODE_BASE_TIMEOUT_S = 120.0;
inline constexpr double FFMPEG_ENCODE_TIMEOUT_PER_AUDIO_S = 0.5;
inline constexpr double FFMPEG_ENCODE_STOP_RESERVE_S = 2.0;

// Which way moved the live file. RenamedUnsynced: renamed, but its sync did
// not return in time (a file that hangs), so its last writes may not have
// reached the disk.
enum class LiveFileMove { Renamed, RenamedUnsynced, Moved, Copied, Failed };

// The three ways: a rename replacing `dest`, then, only when `src` is on
// another file system, a general move (rename, else a copy keeping
// permission bits and times, then removal of the source), then a plain block
// copy (then the source removed, a failure of that ignored). A copy appears
// at `dest` only whole; one that failed leaves nothing there, and the source
// stays. A sync of `src` that failed is final: `src` stays where it is.
// `held_fd`: a descriptor open on `src`, which the sync goes through (see
// rename_durably). `bound`: the stop's, which no step waits past (a file
// that hangs is left behind).
LiveFileMove _move_live_file(const std::string& src, const std::string& dest, std::string* error = nullptr,
                             int held_fd = -1, const net::StopBound* bound = nullptr);
void _general_move(const std::string& src, const std::string& dest);
void _plain_copy_move(const std::string& src, const std::string& dest);

// The FFmpeg command line of the encode after the run.
std::vector<std::string> _ffmpeg_encode_command(const std::string& ffmpeg_bin, const std::string& wav_path,
                                                std::int64_t sample_rate, const std::string& m4a_path);
std::chrono::duration<double> _ffmpeg_encode_timeout(const RecordedPcm& pcm);
// Test seam: a fixed bound for the encode; a value <= 0 restores the rule.
void set_ffmpeg_encode_timeout_for_tests(double seconds);

// Runs the whole audio step and returns the audio file's name in
// `saves_dir`, or none when the session has no audio file. `audio_format`
// is compared without regard to case ("aac" or "wav"). An encoded file is
// the session's audio only when known good: FFmpeg exited 0 within its
// time (bounded by `stop`) and wrote something; otherwise the WAV is, with
// one "[warn]" line saying why. `stop` bounds the saves list's lock too.
std::optional<std::string> export_session_audio(const RecordedPcm& pcm, const std::string& audio_format,
                                                const std::string& saves_dir, const std::string& timestamp,
                                                const std::string& json_filename, const net::StopBound& stop = {},
                                                SaveWhereabouts* whereabouts = nullptr);

// What a run that saves nothing does with its live file: one that holds the
// run's audio stays in the saves folder under its own name; one its encoder
// left empty (it took audio but wrote none) would only be a file that
// plays nothing.
enum class UnsavedLiveFile { removed, kept_unless_empty };

// Removes the run's recording, and its live file as `live` says, each while
// its path still names the file open on its descriptor: for a run that
// saves nothing. Each removal (and the look at the live file's size) is left
// behind at `stop`'s bound, and a file whose removal was is told where it
// stays.
void remove_recorded_files(const RecordedPcm& pcm, UnsavedLiveFile live, const net::StopBound& stop);

}  // namespace tirsano::saves
