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

// With --record-audio: the run's recording (recording::SessionRecording),
// with the live encoder beside its WAV file for the format aac. A part that
// fails leaves the run without it, with a "[warn]" line (without the live
// encoder the recording is encoded after the run).
void start_recording(StreamRun& run);

// Unless disabled by --disable-mta or TIRSANO_DISABLE_MTA.
void start_audio_clock(StreamRun& run);

// With --debug-raw-log: opens <logs>/<file_prefix><timestamp>.jsonl for
// appending. `log_name` names it in the standard-error lines.
void open_debug_log(StreamRun& run, const std::string& file_prefix, const std::string& log_name);

}  // namespace tirsano::modes
