#pragma once
// The run-wide objects every provider connection shares: the capture
// prebuffer with the first audio cursor, the live AAC encoder, the audio
// clock and the debug log.
#include <string>
#include <vector>

#include "modes/stream_run.h"

namespace tirsano::modes {

// Live input: builds and starts the prebuffer and sets the cursor. False
// after printing the failure (the run then ends without saving).
bool start_capture_prebuffer(StreamRun& run);

// The live encoder's command line: FFmpeg reading s16le PCM on its standard
// input, writing AAC-LC 320 kb/s stereo at the run's rate to `out_path`.
std::vector<std::string> live_encoder_argv(const std::string& ffmpeg_bin, std::int64_t sample_rate,
                                           std::int64_t channels, const std::string& out_path);

// With --record-audio and the format aac. A failure leaves the run without a
// live encoder (the recording then goes to a WAV file, encoded after the
// run), with a "[warn]" line.
void start_live_encoder(StreamRun& run);

// With --record-audio and no live encoder: the recording file in the saves
// folder ("streaming_audio_" + timestamp + "_" + process id + ".wav"). A
// failure leaves the run unrecorded, with a "[warn]" line.
void start_recording_file(StreamRun& run);

// Unless disabled by --disable-mta or TIRSANO_DISABLE_MTA.
void start_audio_clock(StreamRun& run);

// With --debug-raw-log: opens <logs>/<file_prefix><timestamp>.jsonl for
// appending. `log_name` names it in the standard-error lines.
void open_debug_log(StreamRun& run, const std::string& file_prefix, const std::string& log_name);

}  // namespace tirsano::modes
