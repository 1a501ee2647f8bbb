#pragma once
// Choosing the run's capture source and audio format from the command line:
// a WAV file, a microphone, or the loopback entry that records the
// computer's sound. Opens nothing that outlives the choice.
#include <optional>
#include <string>

#include "modes/stream_run.h"

namespace tirsano::modes {

// A choice that failed: one standard-error line and one ErrorEvent (none
// when a stop ended it).
struct SelectionFailure {
  std::string stderr_line;
  std::string code;
  std::string message;
  bool stopped = false;
};

inline constexpr const char* INVALID_AUDIO_FILE_MESSAGE =
    "Only uncompressed WAV PCM is supported for file input at the moment.";

// Fills `source` (names, device index, rate, channels). An error while the
// platform audio session itself is created is not caught, but for a sound
// server that does not answer.
std::optional<SelectionFailure> select_capture_source(const StreamOptions& options, CaptureSource& source);

// Prints the failure's two lines.
void report_selection_failure(const SelectionFailure& failure);

}  // namespace tirsano::modes
