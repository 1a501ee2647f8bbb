#pragma once
// The live AAC encoder: FFmpeg reading the run's PCM on its standard input
// and writing the live file in the saves folder. It can neither hold the
// run (its input never blocks a sender) nor cost the audio: the run's WAV
// recording goes on beside it, and its file becomes the session's audio
// only when it is known good.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modes/stream_run.h"
#include "net/io_limit.h"

namespace tirsano::modes {

inline constexpr double ENCODER_FINISH_TIMEOUT_S = 30.0;
// Kept from the stop's bound for what the save does after the encoder's
// finish: the transcript, the saves list, placing the audio.
inline constexpr double SAVE_STEPS_RESERVE_S = 3.0;

// The live encoder's command line: FFmpeg reading s16le PCM on its standard
// input, writing AAC-LC 320 kb/s stereo at the run's rate to `out_path`.
std::vector<std::string> live_encoder_argv(const std::string& ffmpeg_bin, std::int64_t sample_rate,
                                           std::int64_t channels, const std::string& out_path);

// With --record-audio and the format aac. A failure leaves the run without a
// live encoder (the recording is then encoded after the run), with a
// "[warn]" line.
void start_live_encoder(StreamRun& run);

// Ends the encoder's input, once what is queued for it is written, and
// waits for it to finish its file: the two together up to its own 30 s, or
// what is left of `stop`'s bound less the save's reserve, or until a later
// stop. Returns why its file is not the session's audio,
// worded to follow "the encoder"; none when it is known good (it took every
// chunk, exited 0 in time and wrote something). An encoder still running
// is killed.
std::optional<std::string> finish_live_encoder(StreamRun& run, const net::StopBound& stop);

// Names the live file in TIRSANO_STREAMED_AUDIO_PATH for saving when it is
// known good. One that is not is removed when the run's WAV recording
// stands in for it (`stand_in`), and else still named when it holds
// anything: it is then all the audio there is.
void publish_live_file(const StreamRun& run, const std::optional<std::string>& fault, bool stand_in);

}  // namespace tirsano::modes
