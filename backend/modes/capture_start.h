#pragma once
// The run-wide objects every provider connection shares: the capture
// prebuffer with the first audio cursor, the recording, the audio clock and
// the live AAC encoder and the debug log.
#include <string>

#include "modes/stream_run.h"

namespace tirsano::modes {

// Live input: builds and starts the prebuffer and sets the cursor. False
// after printing the failure (the run then ends without saving), or when a
// stop came while the device was opened.
bool start_capture_prebuffer(StreamRun& run);

// With --record-audio and the format aac: the live encoder. A failure
// leaves the run without one (the recording is then encoded after the
// run), with a "[warn]" line.
void start_live_encoder(StreamRun& run);

// With --record-audio: the recording file in the saves folder
// ("streaming_audio_" + timestamp + "_" + process id + ".wav"), also beside
// the live encoder, whose file is used only when known good. A failure
// leaves the run without it, with a "[warn]" line. Then what the senders
// record into: the recording and the live encoder's input together. Call
// after start_live_encoder.
void start_recording_file(StreamRun& run);

// Unless disabled by --disable-mta or TIRSANO_DISABLE_MTA.
void start_audio_clock(StreamRun& run);

// With --debug-raw-log: opens <logs>/<file_prefix><timestamp>.jsonl for
// appending. `log_name` names it in the standard-error lines.
void open_debug_log(StreamRun& run, const std::string& file_prefix, const std::string& log_name);

}  // namespace tirsano::modes
