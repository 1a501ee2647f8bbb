#pragma once
// The live AAC encoder: FFmpeg reading the run's PCM on its standard input
// and writing the live file in the saves folder. It can neither hold the
// run (its input never blocks a sender) nor cost the audio: the run's WAV
// recording goes on beside it, and replaces its file when that file is not
// known whole and the WAV holds more (live_file_is_kept).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/regular_file.h"
#include "net/io_limit.h"
#include "recording/encoder_feed.h"

namespace tirsano::recording {

inline constexpr double ENCODER_FINISH_TIMEOUT_S = 30.0;
inline constexpr std::int64_t LIVE_ENCODER_KBIT_S = 320;
// Kept from the stop's bound for what the save does after the encoder's
// finish: the transcript, the saves list, placing the audio.
inline constexpr double SAVE_STEPS_RESERVE_S = 3.0;

// The live encoder's command line: FFmpeg reading s16le PCM on its standard
// input, writing AAC-LC 320 kb/s stereo at the run's rate to `out_path` in
// an M4A file (named: `out_path` may have no ending to tell it by).
std::vector<std::string> live_encoder_argv(const std::string& ffmpeg_bin, std::int64_t sample_rate,
                                           std::int64_t channels, const std::string& out_path);

// The most the live file grows by for a second of audio at `sample_rate`:
// the AAC at its bit rate, and its index at the finish (a size and an
// offset, 8 bytes at most, for each frame of 1024 samples).
std::int64_t live_file_bytes_per_second(std::int64_t sample_rate);

// One run's live encoder: the process, its input, and its file.
struct LiveEncoder {
  // Starts FFmpeg on a new file in the saves folder for PCM of
  // `sample_rate` x `channels`. A failure gives none, with a "[warn]" line:
  // the recording is then encoded after the run.
  static std::shared_ptr<LiveEncoder> start(std::int64_t sample_rate, std::int64_t channels);

  std::shared_ptr<common::ChildProcess> process;
  // Its input.
  std::shared_ptr<EncoderFeed> feed;
  // Its file's path in the saves folder.
  std::string out;
  // Its file, open from its making: its path may stop naming it (its folder
  // renamed or removed mid-run), this never does.
  std::shared_ptr<const common::FileDescriptor> file;
};

// How the live encoder ended, for the choice of the session's audio.
struct LiveEncoderEnd {
  // Why its file is not known whole, worded to follow "the encoder"; none
  // when it is known good (it took every chunk and exited 0 in time).
  std::optional<std::string> fault;
  // Its input was closed after what it took, and it exited 0 in time: its
  // file plays, known whole or not.
  bool finished = false;
  // The audio its input took, in seconds: what its file holds at most.
  double taken_s = 0;
};

// The run's WAV recording as saving would keep it beside the live file.
struct WavBeside {
  // It holds every chunk the run recorded.
  bool whole = false;
  double seconds = 0;
};

// Whether the live file is the session's audio rather than the WAV beside
// it (`wav`; none when no WAV is saved): when known good; else not when the
// WAV is whole and holds anything; else when it plays and holds more than
// the WAV, or when no WAV holds anything.
bool live_file_is_kept(const LiveEncoderEnd& encoder, const std::optional<WavBeside>& wav);

// Ends the encoder's input, once what is queued for it is written, and
// waits for it to finish its file: the two together up to its own 30 s, or
// what is left of `stop`'s bound less the save's reserve, or until a later
// stop. An encoder whose feed failed is waited for only when its file may
// still be kept (live_file_is_kept), so that the file plays. An encoder
// still running after that is killed.
LiveEncoderEnd finish_live_encoder(const LiveEncoder& encoder, const net::StopBound& stop,
                                   const std::optional<WavBeside>& wav);

// Whether the live file becomes the session's audio: it is kept
// (live_file_is_kept) and its encoder took audio. Judged from what the run
// holds, never from the file: after a stop only the save touches the saves
// folder, within the stop's bound (a folder that stops answering holds a
// stat as much as a write). The save finds a file the encoder left empty.
bool live_file_is_saved(const LiveEncoderEnd& end, const std::optional<WavBeside>& wav);

// Names the live file in TIRSANO_STREAMED_AUDIO_PATH for saving when it is
// the session's audio (live_file_is_saved), by its path even when that no
// longer reaches it (the save then takes it through the descriptor held).
// One kept although not known whole is said to be so. A file not saved is
// the save's to remove.
void publish_live_file(const LiveEncoder& encoder, const LiveEncoderEnd& end, const std::optional<WavBeside>& wav);

}  // namespace tirsano::recording
