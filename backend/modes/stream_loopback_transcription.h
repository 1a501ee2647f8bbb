#pragma once
// The transcribe mode: the streaming engine with plain caption deltas, the
// condensed debug log and the transcription token-timing rules.
#include <memory>
#include <string>
#include <vector>

#include "modes/stream_options.h"
#include "modes/streaming_engine.h"

namespace tirsano::modes {

// The transcription mode; `argv` is the program name then the mode's options.
void stream_loopback_transcription_main(const std::vector<std::string>& argv);

// The mode's StreamMode.
std::unique_ptr<StreamMode> make_transcription_mode(const TranscriptionOptions& options);

}  // namespace tirsano::modes
